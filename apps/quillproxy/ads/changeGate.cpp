#include "apps/quillproxy/ads/changeGate.h"

#include <string_view>
#include <utility>
#include <vector>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/clusterToXds.h"
#include "apps/quillproxy/ads/configurationMerge.h"
#include "apps/quillproxy/ads/envoyValidation.h"
#include "apps/quillproxy/ads/listenerToXds.h"

namespace QuillProxy {
namespace ADS {

namespace http = Ombrix::Http;

namespace {

// The push mirrors with this host's PNID and HTTPS port. Neither carries a
// rule the data plane checks (the match prefix has none, the host rewrite
// is the machine's own name), so stand-ins give the same verdict. The
// HTTP/2 copy differs from the HTTP/1 one only in that prefix.
const MirrorSettings& GateMirror() {
  static const MirrorSettings settings = MakeMirrorSettings("pnid.invalid", 443);
  return settings;
}

// The sidecar listener a listener's routes are mirrored into, or null.
const char* SidecarOf(const std::string& listener) {
  if (listener == kEdgeHttpsV4) return kSidecarV4;
  if (listener == kEdgeHttpsV6) return kSidecarV6;
  return nullptr;
}

std::string RoutePath(const http::Route& route) { return "routes[" + route.match.Text() + "]"; }

// A ticket's name is matched as a request header value: one that holds a
// character no header value may hold would make a route no request reaches.
std::optional<std::string> CheckTicket(const http::Route& route) {
  if (!route.ticket) {
    return std::nullopt;
  }
  const std::string& name = route.ticket->cluster.name;
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return RoutePath(route) + ".ticket.name: is not a valid header value";
  }
  return std::nullopt;
}

// One change's check: it stops at the first refusal, and compiles each
// regular expression once however often the change holds it.
class Gate {
public:
  explicit Gate(const ChangePlace* place = nullptr, const RegexClock& clock = SteadyRegexClock())
      : mPlace(place), mMemo(kMaxRegexProgramSize, RegexVerdicts::Cost::kBounded, clock) {
    mOptions.firstOnly = true;
    mOptions.memo = &mMemo;
    mOptions.checkDataSources = true;
    mSidecar = place != nullptr ? SidecarOf(place->listener) : nullptr;
  }

  GateVerdict Verdict(std::optional<std::string> refusal) const {
    return {std::move(refusal), mMemo.regexes.CompileTime()};
  }

  std::optional<std::string> Check(const google::protobuf::Message& message, std::string_view path) {
    const std::vector<std::string> violations = FindEnvoyViolations(message, mOptions);
    if (violations.empty()) {
      return std::nullopt;
    }
    return std::string(path) + (path.empty() ? "" : ".") + violations.front();
  }

  std::optional<std::string> Host(const http::VirtualHost& virtualHost) {
    const http::VirtualHost* builtin = BuiltinHost(virtualHost.name);
    xds::VirtualHost translated = VirtualHostToXds(virtualHost);
    int index = 0;
    for (const auto& [key, route] : virtualHost.routes) {
      if (std::optional<std::string> refusal = Route(key, route, translated.routes(index++), builtin)) {
        return refusal;
      }
    }
    // The host itself, its routes already checked one by one. The sidecar's
    // copy of it holds nothing the host does not.
    translated.clear_routes();
    return Check(translated, "");
  }

  std::optional<std::string> Routes(const http::RouteMap& routes, const std::string& virtualHost) {
    const http::VirtualHost* builtin = BuiltinHost(virtualHost);
    for (const auto& [key, route] : routes) {
      if (std::optional<std::string> refusal = Route(key, route, RouteToXds(route), builtin)) {
        return refusal;
      }
    }
    return std::nullopt;
  }

private:
  const http::VirtualHost* BuiltinHost(const std::string& name) const {
    if (mPlace == nullptr) {
      return nullptr;
    }
    const auto found = mPlace->builtinHosts.find(name);
    return found == mPlace->builtinHosts.end() ? nullptr : &found->second;
  }

  // translated is the translation of model.
  std::optional<std::string> Route(const http::RouteKey& key, const http::Route& model, const xds::Route& translated,
                                   const http::VirtualHost* builtin) {
    if (builtin != nullptr && builtin->routes.find(key) != builtin->routes.end()) {
      return std::nullopt;  // the built-in route wins the merge; the data plane loads it already
    }
    const std::string path = RoutePath(model);
    if (std::optional<std::string> refusal = Check(translated, path)) {
      return refusal;
    }
    if (std::optional<std::string> refusal = CheckTicket(model)) {
      return refusal;
    }
    if (mSidecar == nullptr) {
      return std::nullopt;
    }
    const std::optional<http::Route> mirror = MirrorRoute(model, GateMirror().http1Prefix, GateMirror());
    return mirror ? Check(RouteToXds(*mirror), path + "(" + mSidecar + " copy)") : std::nullopt;
  }

  const ChangePlace* const mPlace;
  const char* mSidecar = nullptr;
  ChangeMemo mMemo;
  ValidationOptions mOptions;
};

}  // namespace

GateVerdict CheckVirtualHost(const http::VirtualHost& virtualHost, const ChangePlace& place,
                             const RegexClock& clock) {
  Gate gate(&place, clock);
  return gate.Verdict(gate.Host(virtualHost));
}

GateVerdict CheckVirtualHosts(const http::VirtualHostMap& virtualHosts, const ChangePlace& place,
                              const RegexClock& clock) {
  Gate gate(&place, clock);
  for (const auto& [name, virtualHost] : virtualHosts) {
    if (std::optional<std::string> refusal = gate.Host(virtualHost)) {
      return gate.Verdict("virtual_hosts[" + name + "]." + *refusal);
    }
  }
  return gate.Verdict(std::nullopt);
}

GateVerdict CheckRoutes(const http::RouteMap& routes, const std::string& virtualHost, const ChangePlace& place,
                        const RegexClock& clock) {
  Gate gate(&place, clock);
  return gate.Verdict(gate.Routes(routes, virtualHost));
}

GateVerdict CheckCluster(const http::Cluster& cluster) {
  Gate gate;
  return gate.Verdict(gate.Check(ClusterToXds(cluster), ""));
}

GateVerdict CheckClusters(const http::ClusterMap& clusters) {
  Gate gate;
  for (const auto& [name, cluster] : clusters) {
    if (std::optional<std::string> refusal = gate.Check(ClusterToXds(cluster), "")) {
      return gate.Verdict("clusters[" + name + "]." + *refusal);
    }
  }
  return gate.Verdict(std::nullopt);
}

GateVerdict CheckDomain(const std::string& domain) {
  // Only the domain may break a rule in this host.
  xds::VirtualHost host;
  host.set_name("domain");
  host.add_domains(domain);
  Gate gate;
  if (std::optional<std::string> refusal = gate.Check(host, "")) {
    constexpr std::string_view kEntry = "domains[0]";
    return gate.Verdict("domain" + refusal->substr(refusal->compare(0, kEntry.size(), kEntry) == 0 ? kEntry.size() : 0));
  }
  return gate.Verdict(std::nullopt);
}

}  // namespace ADS
}  // namespace QuillProxy
