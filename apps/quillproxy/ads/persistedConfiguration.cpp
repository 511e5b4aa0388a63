/*
 * Supplies a PersistedConfiguration whose Load always returns an empty reference for any path and
 * whose Save reports success while writing nothing anywhere.
 */
#include "apps/quillproxy/ads/persistedConfiguration.h"

namespace QuillProxy {
namespace ADS {
namespace {

class NothingPersisted final : public PersistedConfiguration {
public:
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> Load(const std::string&) override { return {}; }
  bool Save(const std::string&, const Ombrix::Http::ProxyConfiguration&) override { return true; }
};

}  // namespace

std::shared_ptr<PersistedConfiguration> NoPersistedConfiguration() { return std::make_shared<NothingPersisted>(); }

}  // namespace ADS
}  // namespace QuillProxy
