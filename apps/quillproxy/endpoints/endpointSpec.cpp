/*
 * Gives the endpoint spec classes their log text and their equality. Each ToString override starts
 * from its parent's text and appends its own fields. The class name comes from the virtual
 * ClassName, so a class with no ToString of its own still prints its real name. Equals checks
 * identity, then the exact dynamic type, and only then calls the virtual SameFields. Each
 * SameFields override compares its own fields and hands on to its parent's, ending at the
 * namespace and action in EndpointSpec.
 */
#include "apps/quillproxy/endpoints/endpointSpec.h"

#include <cstdio>
#include <typeinfo>

#include "ombrix/logging.h"

namespace Ombrix {
namespace Http {

namespace {

using Logging::ASPrintInternal;

// The object's class and address, as objects print themselves in logs.
std::string ObjectText(const char* className, const void* object) {
  // 32 bytes hold a 64-bit pointer as %p prints it, and snprintf would cut a longer text rather
  // than write past the buffer.
  char address[32];
  std::snprintf(address, sizeof(address), "%p", object);
  return std::string(className) + "@" + address;
}

// Only ever called by SameFields with an object of the same class.
template <class T>
const T& Same(const EndpointSpec& other) {
  // Equals has already matched both objects' dynamic types with typeid, which is what lets this
  // downcast go without a dynamic_cast check.
  return static_cast<const T&>(other);
}

}  // namespace

const char* EndpointActionName(int32_t action) {
  switch (action) {
    case kActionAllow:
      return "Allow";
    case kActionReject:
      return "Reject";
    case kActionRedirect:
      return "Redirect";
    case kActionRequestCertificate:
      return "RequestCertificate";
    // Any value outside 0..3, such as 7, prints as Invalid rather than failing, so a bad action
    // still shows up in the log line.
    default:
      return "Invalid";
  }
}

std::string EndpointSpec::ToString() const {
  // For a LocalServiceSpec this gives Ombrix::Http::LocalServiceSpec@ followed by the address,
  // then _serverNamespace = ns action = Allow; the subclass then appends _port = 8080.
  return ASPrintInternal("%1 _serverNamespace = %2 action = %3", ObjectText(ClassName(), this),
                         mServerNamespace, EndpointActionName(mAction));
}

bool EndpointSpec::Equals(const EndpointSpec* other) const {
  if (other == this) {
    return true;
  }
  // typeid on the dereferenced objects compares their dynamic classes, so a LocalServiceSpec never
  // equals a LocalTunnelSpec with the same namespace, action and port.
  if (other == nullptr || typeid(*other) != typeid(*this)) {
    return false;
  }
  return SameFields(*other);
}

// Every SameFields chain ends here. ServiceSpec and TunnelSpec add no fields and no override, so
// their subclasses hand on straight to this one.
bool EndpointSpec::SameFields(const EndpointSpec& other) const {
  return mServerNamespace == other.mServerNamespace && mAction == other.mAction;
}

std::string NamedPipeServiceSpec::ToString() const {
  return ServiceSpec::ToString() + " _pipeName =" + mPipeName;
}

bool NamedPipeServiceSpec::SameFields(const EndpointSpec& other) const {
  return mPipeName == Same<NamedPipeServiceSpec>(other).mPipeName &&
         ServiceSpec::SameFields(other);
}

std::string LocalServiceSpec::ToString() const {
  return ASPrintInternal("%1 _port = %2", ServiceSpec::ToString(), mPort);
}

bool LocalServiceSpec::SameFields(const EndpointSpec& other) const {
  return mPort == Same<LocalServiceSpec>(other).mPort && ServiceSpec::SameFields(other);
}

std::string RemoteServiceSpec::ToString() const {
  // %3%4 joins port and path with nothing between them: port 443 with rewrite path /api prints as
  // host:443/api. mRewrite is compared in SameFields but not printed.
  return ASPrintInternal("%1 _hostName:_port = %2:%3%4", ServiceSpec::ToString(), mHostName,
                         mPort, mRewritePath);
}

bool RemoteServiceSpec::SameFields(const EndpointSpec& other) const {
  const auto& that = Same<RemoteServiceSpec>(other);
  return mHostName == that.mHostName && mPort == that.mPort &&
         mRewritePath == that.mRewritePath && mRewrite == that.mRewrite &&
         ServiceSpec::SameFields(other);
}

bool SSLRemoteServiceSpec::SameFields(const EndpointSpec& other) const {
  // The thumbprint takes part in equality, but SSLRemoteServiceSpec has no ToString of its own.
  // Its log text is therefore RemoteServiceSpec's, differing only in the class name.
  return mThumbprint == Same<SSLRemoteServiceSpec>(other).mThumbprint &&
         RemoteServiceSpec::SameFields(other);
}

std::string NamedPipeTunnelSpec::ToString() const {
  return TunnelSpec::ToString() + " _pipeName =" + mPipeName;
}

bool NamedPipeTunnelSpec::SameFields(const EndpointSpec& other) const {
  return mPipeName == Same<NamedPipeTunnelSpec>(other).mPipeName &&
         TunnelSpec::SameFields(other);
}

bool TicketTunnelSpec::SameFields(const EndpointSpec& other) const {
  // TicketTunnelSpec also has no ToString, so its text shows the class name, namespace and action
  // but not mTarget.
  return mTarget == Same<TicketTunnelSpec>(other).mTarget && TunnelSpec::SameFields(other);
}

std::string LocalTunnelSpec::ToString() const {
  return ASPrintInternal("%1 _port = %2", TunnelSpec::ToString(), mPort);
}

bool LocalTunnelSpec::SameFields(const EndpointSpec& other) const {
  return mPort == Same<LocalTunnelSpec>(other).mPort && TunnelSpec::SameFields(other);
}

std::string RemoteTunnelSpec::ToString() const {
  return ASPrintInternal("%1 _hostName:_port = %2:%3", TunnelSpec::ToString(), mHostName, mPort);
}

bool RemoteTunnelSpec::SameFields(const EndpointSpec& other) const {
  const auto& that = Same<RemoteTunnelSpec>(other);
  return mHostName == that.mHostName && mPort == that.mPort && TunnelSpec::SameFields(other);
}

std::string ServerRedirectSpec::ToString() const {
  return ASPrintInternal("%1 _host = %2 _port = %3 _redirectType = %4 _ssl = %5",
                         EndpointSpec::ToString(), mHost, mPort, mRedirectType, mSsl);
}

bool ServerRedirectSpec::SameFields(const EndpointSpec& other) const {
  const auto& that = Same<ServerRedirectSpec>(other);
  return mHost == that.mHost && mPort == that.mPort && mRedirectType == that.mRedirectType &&
         mSsl == that.mSsl && EndpointSpec::SameFields(other);
}

std::string TcpForwarderSpec::ToString() const {
  // Only the target side is printed; the listen host and port take part in SameFields but do not
  // appear in the log text.
  return ASPrintInternal("%1 tcpforward %2:%3", EndpointSpec::ToString(), mTargetHost,
                         mTargetPort);
}

bool TcpForwarderSpec::SameFields(const EndpointSpec& other) const {
  const auto& that = Same<TcpForwarderSpec>(other);
  return mListenHost == that.mListenHost && mListenPort == that.mListenPort &&
         mTargetHost == that.mTargetHost && mTargetPort == that.mTargetPort &&
         EndpointSpec::SameFields(other);
}

}  // namespace Http
}  // namespace Ombrix
