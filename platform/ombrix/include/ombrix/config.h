// XML configuration files and the views that read them.
//
// A path is a slash-separated list of element names below a view, for example
// "proxy/restPort". A path step also matches a child element by its "id"
// attribute, so "packetCapture/if1[eth0]" finds <interface id="if1[eth0]">.
// Values are the elements' text.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix/object.h"

namespace Ombrix {
namespace Service {
namespace Config {

struct Document;

// A place in a configuration. Getters fill the variable only when the path
// exists and return whether it did; a value that exists but does not parse
// throws InvalidArgumentException naming the path and the text.
class View : public ObjectImpl {
public:
  View(std::shared_ptr<Document> document, std::string path);

  bool GetInt(std::string_view path, int32_t& value) const;
  bool GetInt64(std::string_view path, int64_t& value) const;
  bool GetUint64(std::string_view path, uint64_t& value) const;
  bool GetBool(std::string_view path, bool& value) const;
  bool GetString(std::string_view path, std::string& value) const;
  // A list of integers separated by commas or white space.
  bool GetIntSet(std::string_view path, std::set<int32_t>& values) const;
  bool GetView(std::string_view path, Ref<View>& view) const;
  // The "id" attributes of the children of path (empty: this view) whose
  // element name is tag, in document order.
  bool GetChildIds(std::string_view path, std::string_view tag, std::vector<std::string>& ids) const;

  // Setters create the elements of the path as needed.
  void SetInt(std::string_view path, int32_t value);
  void SetUint64(std::string_view path, uint64_t value);
  void SetBool(std::string_view path, bool value);
  void SetString(std::string_view path, std::string_view value);

  // Absolute path of this view from the root ("" for the root).
  const std::string& GetPath() const noexcept { return mPath; }

private:
  std::shared_ptr<Document> mDocument;
  std::string mPath;
};

class Config : public ObjectImpl {
public:
  // Reads the source; a missing or malformed file throws IOException naming
  // the file and, for a parse error, the offset and reason.
  virtual void Load() = 0;
  virtual void GetRootView(Ref<View>& view) = 0;
  // A section view by path; false when the section does not exist.
  virtual bool GetView(std::string_view path, Ref<View>& view) = 0;
};

// reloadIntervalSec -1: read once, never watched (the only mode offered);
// flags: 0.
void CreateXmlFileConfig(const std::string& path, int reloadIntervalSec, uint32_t flags,
                         Ref<Config>& out);
// An empty in-memory configuration.
void CreateScratchConfig(Ref<Config>& out);
// A configuration read from XML text, for tests and embedded defaults.
void CreateXmlTextConfig(const std::string& xml, Ref<Config>& out);

}  // namespace Config
}  // namespace Service
}  // namespace Ombrix
