// What one side (plain HTTP or HTTPS) of a map line leads to: a local
// service, a remote host, a tunnel, a redirect or a TCP forward.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ombrix/object.h"

namespace Ombrix {
namespace Http {

// Every spec stores the action as a plain int32_t, so it can hold a value outside these four;
// EndpointActionName then gives Invalid.
enum EndpointAction : int32_t {
  kActionAllow = 0,
  kActionReject = 1,
  kActionRedirect = 2,
  kActionRequestCertificate = 3,
};

// "Allow", "Reject", "Redirect", "RequestCertificate", else "Invalid".
const char* EndpointActionName(int32_t action);

// Base of every endpoint kind. It holds the server namespace and action that all kinds share. It
// cannot be built directly because its constructor is protected and ClassName is pure. It carries
// the ToString and Equals logic that the subclasses extend.
class EndpointSpec : public ObjectImpl {
public:
  const std::string& GetServerNamespace() const { return mServerNamespace; }
  int32_t GetAction() const { return mAction; }

  // An override appends its own fields to its parent's text; a subclass without one prints its
  // parent's fields under its own class name.
  virtual std::string ToString() const;
  // True for this very object, or one of the same class with equal fields.
  bool Equals(const EndpointSpec* other) const;

protected:
  // Protected, so only the concrete subclasses below construct specs. It takes the namespace by
  // value and moves it into the member.
  EndpointSpec(std::string serverNamespace, int32_t action)
      : mServerNamespace(std::move(serverNamespace)), mAction(action) {}

  // Called only with an object of the same class.
  virtual bool SameFields(const EndpointSpec& other) const;
  // ToString uses this to name the object's real class. Each concrete class returns its fully
  // qualified name as a string literal.
  virtual const char* ClassName() const = 0;

private:
  std::string mServerNamespace;
  int32_t mAction;
};

// ServiceSpec and TunnelSpec only group the kinds below them. They inherit the constructor and
// have no SameFields, so equality for their subclasses ends in EndpointSpec's.
class ServiceSpec : public EndpointSpec {
protected:
  using EndpointSpec::EndpointSpec;
};

class TunnelSpec : public EndpointSpec {
protected:
  using EndpointSpec::EndpointSpec;
};

// A service reached through a named pipe. It equals another only when the pipe names match
// exactly, along with the namespace and action.
class NamedPipeServiceSpec : public ServiceSpec {
public:
  NamedPipeServiceSpec(std::string serverNamespace, int32_t action, std::string pipeName)
      : ServiceSpec(std::move(serverNamespace), action), mPipeName(std::move(pipeName)) {}
  const std::string& GetPipeName() const { return mPipeName; }
  std::string ToString() const override;

protected:
  bool SameFields(const EndpointSpec& other) const override;
  const char* ClassName() const override { return "Ombrix::Http::NamedPipeServiceSpec"; }

private:
  std::string mPipeName;
};

// A service on a local port. The port is stored as given, with no range check here; IsValidPort
// and ParseLocalPort do that before a spec is built from a map line.
class LocalServiceSpec : public ServiceSpec {
public:
  LocalServiceSpec(std::string serverNamespace, int32_t action, int32_t port)
      : ServiceSpec(std::move(serverNamespace), action), mPort(port) {}
  int32_t GetPort() const { return mPort; }
  std::string ToString() const override;

protected:
  bool SameFields(const EndpointSpec& other) const override;
  const char* ClassName() const override { return "Ombrix::Http::LocalServiceSpec"; }

private:
  int32_t mPort;
};

// A remote host and port with an optional path rewrite. All four fields and the two base fields
// take part in equality.
class RemoteServiceSpec : public ServiceSpec {
public:
  // rewrite: the path is non-empty and differs from the mapped URL.
  RemoteServiceSpec(std::string serverNamespace, int32_t action, std::string hostName,
                    int32_t port, std::string rewritePath, bool rewrite)
      : ServiceSpec(std::move(serverNamespace), action),
        mHostName(std::move(hostName)),
        mPort(port),
        mRewritePath(std::move(rewritePath)),
        mRewrite(rewrite) {}
  const std::string& GetHostName() const { return mHostName; }
  int32_t GetPort() const { return mPort; }
  const std::string& GetRewritePath() const { return mRewritePath; }
  bool GetRewrite() const { return mRewrite; }
  std::string ToString() const override;

protected:
  bool SameFields(const EndpointSpec& other) const override;
  const char* ClassName() const override { return "Ombrix::Http::RemoteServiceSpec"; }

private:
  std::string mHostName;
  int32_t mPort;
  std::string mRewritePath;
  bool mRewrite;
};

// Adds a thumbprint to the remote service. It is compared as an exact string, so the same value
// written in another letter case counts as a different spec.
class SSLRemoteServiceSpec : public RemoteServiceSpec {
public:
  SSLRemoteServiceSpec(std::string serverNamespace, int32_t action, std::string hostName,
                       int32_t port, std::string rewritePath, bool rewrite,
                       std::string thumbprint)
      : RemoteServiceSpec(std::move(serverNamespace), action, std::move(hostName), port,
                          std::move(rewritePath), rewrite),
        mThumbprint(std::move(thumbprint)) {}
  const std::string& GetThumbprint() const { return mThumbprint; }

protected:
  bool SameFields(const EndpointSpec& other) const override;
  const char* ClassName() const override { return "Ombrix::Http::SSLRemoteServiceSpec"; }

private:
  std::string mThumbprint;
};

// The tunnel counterpart of NamedPipeServiceSpec. It compares and prints its pipe name the same
// way but falls under TunnelSpec, so the two never compare equal.
class NamedPipeTunnelSpec : public TunnelSpec {
public:
  NamedPipeTunnelSpec(std::string serverNamespace, int32_t action, std::string pipeName)
      : TunnelSpec(std::move(serverNamespace), action), mPipeName(std::move(pipeName)) {}
  const std::string& GetPipeName() const { return mPipeName; }
  std::string ToString() const override;

protected:
  bool SameFields(const EndpointSpec& other) const override;
  const char* ClassName() const override { return "Ombrix::Http::NamedPipeTunnelSpec"; }

private:
  std::string mPipeName;
};

// A tunnel known only by its target string, which decides equality beyond the base fields.
class TicketTunnelSpec : public TunnelSpec {
public:
  TicketTunnelSpec(std::string serverNamespace, int32_t action, std::string target)
      : TunnelSpec(std::move(serverNamespace), action), mTarget(std::move(target)) {}
  const std::string& GetTarget() const { return mTarget; }

protected:
  bool SameFields(const EndpointSpec& other) const override;
  const char* ClassName() const override { return "Ombrix::Http::TicketTunnelSpec"; }

private:
  std::string mTarget;
};

// A tunnel to a local port. Like LocalServiceSpec it keeps the port unchecked and appends _port to
// its log text.
class LocalTunnelSpec : public TunnelSpec {
public:
  LocalTunnelSpec(std::string serverNamespace, int32_t action, int32_t port)
      : TunnelSpec(std::move(serverNamespace), action), mPort(port) {}
  int32_t GetPort() const { return mPort; }
  std::string ToString() const override;

protected:
  bool SameFields(const EndpointSpec& other) const override;
  const char* ClassName() const override { return "Ombrix::Http::LocalTunnelSpec"; }

private:
  int32_t mPort;
};

// A tunnel to a remote host and port. Unlike RemoteServiceSpec it has no rewrite path and no
// rewrite flag.
class RemoteTunnelSpec : public TunnelSpec {
public:
  RemoteTunnelSpec(std::string serverNamespace, int32_t action, std::string hostName,
                   int32_t port)
      : TunnelSpec(std::move(serverNamespace), action),
        mHostName(std::move(hostName)),
        mPort(port) {}
  const std::string& GetHostName() const { return mHostName; }
  int32_t GetPort() const { return mPort; }
  std::string ToString() const override;

protected:
  bool SameFields(const EndpointSpec& other) const override;
  const char* ClassName() const override { return "Ombrix::Http::RemoteTunnelSpec"; }

private:
  std::string mHostName;
  int32_t mPort;
};

// Derives straight from EndpointSpec, so it is neither a service nor a tunnel. All four of its
// fields take part in equality.
class ServerRedirectSpec : public EndpointSpec {
public:
  // host is empty when the map line gave a bare port; ssl: made for HTTPS.
  ServerRedirectSpec(std::string serverNamespace, int32_t action, std::string host,
                     int32_t port, int32_t redirectType, bool ssl)
      : EndpointSpec(std::move(serverNamespace), action),
        mHost(std::move(host)),
        mPort(port),
        mRedirectType(redirectType),
        mSsl(ssl) {}
  const std::string& GetHost() const { return mHost; }
  int32_t GetPort() const { return mPort; }
  // Returned as stored; the constructor takes any int32_t without checking it against the two
  // codes named on the field.
  int32_t GetRedirectType() const { return mRedirectType; }
  bool GetSsl() const { return mSsl; }
  std::string ToString() const override;

protected:
  bool SameFields(const EndpointSpec& other) const override;
  const char* ClassName() const override { return "Ombrix::Http::ServerRedirectSpec"; }

private:
  std::string mHost;
  int32_t mPort;
  int32_t mRedirectType;  // 302 or 301
  bool mSsl;
};

// A raw TCP forward from a listen host and port to a target. ParseTcpForwardSpec fills these from
// a map line's URL and data.
class TcpForwarderSpec : public EndpointSpec {
public:
  TcpForwarderSpec(std::string serverNamespace, int32_t action, std::string listenHost,
                   int32_t listenPort, std::string targetHost, int32_t targetPort)
      : EndpointSpec(std::move(serverNamespace), action),
        mListenHost(std::move(listenHost)),
        mListenPort(listenPort),
        mTargetHost(std::move(targetHost)),
        mTargetPort(targetPort) {}
  const std::string& GetListenHost() const { return mListenHost; }
  int32_t GetListenPort() const { return mListenPort; }
  const std::string& GetTargetHost() const { return mTargetHost; }
  int32_t GetTargetPort() const { return mTargetPort; }
  std::string ToString() const override;

protected:
  bool SameFields(const EndpointSpec& other) const override;
  const char* ClassName() const override { return "Ombrix::Http::TcpForwarderSpec"; }

private:
  std::string mListenHost;
  int32_t mListenPort;
  std::string mTargetHost;
  int32_t mTargetPort;
};

}  // namespace Http
}  // namespace Ombrix
