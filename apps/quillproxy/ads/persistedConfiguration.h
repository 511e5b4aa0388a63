// Where the active configuration is kept between runs ("ProxyConfiguration.json").
#pragma once

#include <memory>
#include <string>

#include "ombrix/http/proxyConfiguration.h"
#include "ombrix/object.h"

namespace QuillProxy {
namespace ADS {

class PersistedConfiguration {
public:
  virtual ~PersistedConfiguration() = default;
  // The configuration saved at path, or null when there is none or it cannot
  // be read (the reason is logged).
  virtual Ombrix::Ref<Ombrix::Http::ProxyConfiguration> Load(const std::string& path) = 0;
  // Saves the active configuration; false when it could not (logged).
  virtual bool Save(const std::string& path, const Ombrix::Http::ProxyConfiguration& active) = 0;
};

// Until the file format exists: nothing is loaded, and a save keeps nothing.
std::shared_ptr<PersistedConfiguration> NoPersistedConfiguration();

}  // namespace ADS
}  // namespace QuillProxy
