// The core configuration is outside input: any text must either load or be
// refused with IOException, and every getter must return or throw
// InvalidArgumentException, never anything worse.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ombrix/config.h"
#include "ombrix/exception.h"

namespace Config = Ombrix::Service::Config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Ombrix::Ref<Config::Config> config;
  try {
    Config::CreateXmlTextConfig(std::string(reinterpret_cast<const char*>(data), size), config);
  } catch (const Ombrix::IOException&) {
    return 0;
  }
  Ombrix::Ref<Config::View> root;
  config->GetRootView(root);
  const char* const paths[] = {"proxy/restPort", "proxy/endpoints", "proxy/enabled", "packetCapture/ports",
                               "packetCapture/if1[eth0]/snapLen", "", "a/b/c"};
  // Each getter on its own: one that throws must not hide the others.
  auto tolerate = [](auto&& read) {
    try {
      read();
    } catch (const Ombrix::InvalidArgumentException&) {
    }
  };
  for (const char* path : paths) {
    int32_t number = 0;
    uint64_t big = 0;
    bool flag = false;
    std::string text;
    std::set<int32_t> numbers;
    std::vector<std::string> ids;
    Ombrix::Ref<Config::View> view;
    root->GetString(path, text);
    root->GetChildIds(path, "interface", ids);
    root->GetView(path, view);
    tolerate([&] { root->GetInt(path, number); });
    tolerate([&] { root->GetUint64(path, big); });
    tolerate([&] { root->GetBool(path, flag); });
    tolerate([&] { root->GetIntSet(path, numbers); });
  }
  return 0;
}
