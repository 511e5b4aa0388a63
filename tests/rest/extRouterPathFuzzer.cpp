// Request paths from outside through the external router's parser and the
// os and tp resolvers; corrib finds no certificate daemon and adds nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/quillproxy/rest/extRouterServer.h"

namespace {

class DroppingQueue final : public Ombrix::System::WorkQueue {
public:
  const std::string& GetName() const override { return mName; }
  bool Enqueue(Ombrix::System::Task) override { std::abort(); }
  bool IsCurrent() const override { return false; }

private:
  const std::string mName = "fuzz";
};

QuillProxy::ExtRouterServer& Router() {
  static const Ombrix::Ref<Ombrix::Http::ProxyConfiguration> configuration = Ombrix::Http::ProxyConfiguration::Create();
  static QuillProxy::ExtRouterServer router(
      "localhost", Ombrix::MakeRef<DroppingQueue>(), &configuration,
      QuillProxy::ExtRouterPublisher{[] { return QuillProxy::ADS::UpdateResult{}; }, [] { return true; },
                                     [] { return true; }});
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsetenv("TESSARD_DIR");
  const std::string uri(reinterpret_cast<const char*>(data), size);
  for (const size_t prefixLength : {size_t{0}, std::string_view("/external-os/http").size()}) {
    std::string_view path = uri;
    const auto target = QuillProxy::ExtRouterServer::ParseTarget(prefixLength, path);
    if (!target) continue;
    if (target->address.port_value == 0 || target->address.port_value > 65535 ||
        QuillProxy::UnbracketedHost(target->address.address).empty() || path.empty() || path.front() != '/' ||
        uri.compare(uri.size() - path.size(), path.size(), path) != 0) {
      std::abort();
    }
  }
  const QuillProxy::RouteResolveResult result = Router().Resolve(QuillProxy::RouteResolveQuery{"", uri});
  if (QuillProxy::IsCluster(result) && std::get<Ombrix::Http::Cluster>(result).name != "tmp") std::abort();
  return 0;
}
