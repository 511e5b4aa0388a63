/*
 * Serves configuration as an XML tree held in one Document, which a Config and every View made
 * from it share through a shared_ptr. A View keeps only a slash-separated path and looks it up
 * afresh on each call via Find, under the document's mutex. Setters create any missing elements
 * through FindOrCreate. Each step of a path matches a child element by name, or else a child whose
 * id attribute equals the step. The file-backed config reads nothing until Load is called, while
 * the text-backed one parses in its constructor; Load replaces the whole tree, including values
 * set since.
 */
#include "ombrix/config.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>
#include <pugixml.hpp>

#include "ombrix/exception.h"
#include "posixIo.h"

namespace Ombrix {
namespace Service {
namespace Config {

struct Document {
  explicit Document(std::string sourceName) : source(std::move(sourceName)) {}

  std::mutex mutex;  // guards xml: views are read from many threads while setters run
  pugi::xml_document xml;
  const std::string source;  // the file path, or what the text was, for messages
};

namespace {

constexpr std::string_view kSpace = " \t\r\n";

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Empty steps are dropped, so /a//b/ gives a and b, and an empty or all-slash path gives no steps.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> steps;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view step = path.substr(0, slash);
    if (!step.empty()) {
      steps.push_back(step);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return steps;
}

// Joins the steps of both parts with single slashes, so a/b and /c/ give a/b/c.
std::string JoinPath(std::string_view base, std::string_view path) {
  std::string joined;
  for (std::string_view part : {base, path}) {
    for (std::string_view step : SplitPath(part)) {
      if (!joined.empty()) {
        joined += '/';
      }
      joined.append(step);
    }
  }
  return joined;
}

// A child element named step, else the first one whose "id" is step.
pugi::xml_node FindStep(pugi::xml_node parent, std::string_view step) {
  const std::string name(step);
  if (pugi::xml_node byName = parent.child(name.c_str())) {
    return byName;
  }
  return parent.find_child_by_attribute("id", name.c_str());
}

// The root element itself takes no step, so an empty path finds the root. Once a step misses, the
// null node is returned.
pugi::xml_node Find(const pugi::xml_document& xml, std::string_view path) {
  pugi::xml_node node = xml.document_element();
  for (std::string_view step : SplitPath(path)) {
    if (!node) {
      break;
    }
    node = FindStep(node, step);
  }
  return node;
}

// A missing step becomes a new element named after the step, even when the step was meant to match
// an id. When the document has no root, one named config is created.
pugi::xml_node FindOrCreate(pugi::xml_document& xml, std::string_view path) {
  pugi::xml_node node = xml.document_element();
  if (!node) {
    node = xml.append_child("config");
  }
  for (std::string_view step : SplitPath(path)) {
    pugi::xml_node next = FindStep(node, step);
    node = next ? next : node.append_child(std::string(step).c_str());
  }
  return node;
}

template <class Integer>
bool ParseDecimal(std::string_view text, Integer& value) {
  // from_chars takes no plus sign, so one is skipped here. A minus right after it is refused,
  // because from_chars would accept it. Out-of-range values fail through ec, and 12abc fails
  // because ptr stops at the a.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return false;
    }
  }
  // Parsed aside: from_chars stores a number even when text goes on after it,
  // and a malformed value must leave the caller's preset alone.
  Integer parsed{};
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, parsed);
  if (text.empty() || result.ec != std::errc() || result.ptr != end) {
    return false;
  }
  value = parsed;
  return true;
}

// Matching is case-insensitive, so ON and Yes are true. Any word outside the two lists is
// malformed.
bool ParseBool(std::string_view text, bool& value) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == "true" || lower == "yes" || lower == "1" || lower == "on") {
    value = true;
    return true;
  }
  if (lower == "false" || lower == "no" || lower == "0" || lower == "off") {
    value = false;
    return true;
  }
  return false;
}

// Holds the document lock from construction to destruction, so the node and the Text view into it
// stay valid while in use. mLock is declared first, so the lock is taken before mNode's lookup
// runs. The mutex is not recursive: no other ViewReader or setter on the same document may run
// within its scope.
class ViewReader {
public:
  ViewReader(Document& document, std::string_view absolutePath)
      : mLock(document.mutex), mDocument(document), mPath(absolutePath),
        mNode(Find(document.xml, absolutePath)) {}

  explicit operator bool() const { return static_cast<bool>(mNode); }
  pugi::xml_node Node() const { return mNode; }
  std::string_view Text() const { return Trim(mNode.child_value()); }

  [[noreturn]] void ThrowMalformed(const char* kind) const {
    throw InvalidArgumentException("Invalid " + std::string(kind) + " '" + std::string(Text()) +
                                   "' at " + mPath + " in " + mDocument.source);
  }

private:
  std::lock_guard<std::mutex> mLock;
  Document& mDocument;
  std::string mPath;
  pugi::xml_node mNode;
};

class DocumentConfig : public Config {
public:
  explicit DocumentConfig(std::shared_ptr<Document> document) : mDocument(std::move(document)) {}

  // A document built in memory has nothing to read. The subclasses that have a source override
  // this.
  void Load() override {}

  void GetRootView(Ref<View>& view) override { view = MakeRef<View>(mDocument, ""); }

  // Resolves path from the root. When nothing is there, returns false and leaves view untouched.
  bool GetView(std::string_view path, Ref<View>& view) override {
    Ref<View> root;
    GetRootView(root);
    return root->GetView(path, view);
  }

protected:
  // Replaces the document's content with the parsed text.
  void Parse(const std::string& text) {
    // Parsing into a separate document outside the lock means a parse error throws with the old
    // content intact, and readers wait only for the copy.
    pugi::xml_document parsed;
    const pugi::xml_parse_result result = parsed.load_buffer(text.data(), text.size());
    if (!result) {
      throw IOException(mDocument->source + ": XML parse error at offset " +
                        std::to_string(result.offset) + ": " + result.description());
    }
    std::lock_guard<std::mutex> lock(mDocument->mutex);
    // Views stay valid across this replacement because they hold paths, not nodes.
    mDocument->xml.reset(parsed);
  }

  const std::string& Source() const { return mDocument->source; }

private:
  std::shared_ptr<Document> mDocument;
};

class XmlFileConfig final : public DocumentConfig {
public:
  explicit XmlFileConfig(const std::string& path) : DocumentConfig(std::make_shared<Document>(path)) {}

  void Load() override {
    // Reads the whole file on every call. A missing or unreadable file throws and leaves the
    // previous tree in place.
    Internal::UniqueFd file(Internal::OpenRetrying(Source().c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!file.IsOpen() || !Internal::ReadAll(file.Get(), text)) {
      const SystemErrorCode error;
      throw IOException("Cannot read configuration file " + Source() + ": " + error.GetText());
    }
    Parse(text);
  }
};

class XmlTextConfig final : public DocumentConfig {
public:
  explicit XmlTextConfig(std::string text)
      : DocumentConfig(std::make_shared<Document>("(XML text)")), mText(std::move(text)) {
    // Parsing here makes malformed text throw from the constructor.
    Load();
  }

  // Reloading reparses the original text, discarding any values set since.
  void Load() override { Parse(mText); }

private:
  const std::string mText;
};

}  // namespace

View::View(std::shared_ptr<Document> document, std::string path)
    : mDocument(std::move(document)), mPath(std::move(path)) {}

namespace {

// Reads the value at path with parse; a value that does not parse throws,
// naming the kind of value expected.
template <class T, class Parse>
bool ReadTyped(Document& document, const std::string& path, const char* kind, Parse parse,
               T& value) {
  // When the path is missing, returns false and leaves value alone. A value that is present but
  // does not parse throws rather than returning false.
  ViewReader reader(document, path);
  if (!reader) {
    return false;
  }
  if (!parse(reader.Text(), value)) {
    reader.ThrowMalformed(kind);
  }
  return true;
}

}  // namespace

bool View::GetInt(std::string_view path, int32_t& value) const {
  return ReadTyped(*mDocument, JoinPath(mPath, path), "integer", ParseDecimal<int32_t>, value);
}

bool View::GetInt64(std::string_view path, int64_t& value) const {
  return ReadTyped(*mDocument, JoinPath(mPath, path), "integer", ParseDecimal<int64_t>, value);
}

bool View::GetUint64(std::string_view path, uint64_t& value) const {
  return ReadTyped(*mDocument, JoinPath(mPath, path), "unsigned integer", ParseDecimal<uint64_t>,
                   value);
}

bool View::GetBool(std::string_view path, bool& value) const {
  return ReadTyped(*mDocument, JoinPath(mPath, path), "boolean", ParseBool, value);
}

bool View::GetString(std::string_view path, std::string& value) const {
  ViewReader reader(*mDocument, JoinPath(mPath, path));
  if (!reader) {
    return false;
  }
  value = reader.Text();
  return true;
}

// Items are split on commas and whitespace, and empty items are skipped, so 1, 2,,3 gives 1, 2 and
// 3. An empty element gives an empty set, and duplicates collapse. values is replaced only after
// every item has parsed.
bool View::GetIntSet(std::string_view path, std::set<int32_t>& values) const {
  ViewReader reader(*mDocument, JoinPath(mPath, path));
  if (!reader) {
    return false;
  }
  std::set<int32_t> parsed;
  std::string_view rest = reader.Text();
  constexpr std::string_view kSeparators = ", \t\r\n";
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(kSeparators);
    const std::string_view item = rest.substr(0, end);
    int32_t number = 0;
    if (!item.empty()) {
      if (!ParseDecimal(item, number)) {
        reader.ThrowMalformed("integer list");
      }
      parsed.insert(number);
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  values = std::move(parsed);
  return true;
}

// Checks existence under the lock and releases it before making the view. The view keeps the
// absolute path, so if the element disappears later, its reads return false.
bool View::GetView(std::string_view path, Ref<View>& view) const {
  std::string absolute = JoinPath(mPath, path);
  {
    ViewReader reader(*mDocument, absolute);
    if (!reader) {
      return false;
    }
  }
  view = MakeRef<View>(mDocument, std::move(absolute));
  return true;
}

// Looks only at direct children with that tag and skips those without an id attribute. ids is
// replaced whole.
bool View::GetChildIds(std::string_view path, std::string_view tag, std::vector<std::string>& ids) const {
  ViewReader reader(*mDocument, JoinPath(mPath, path));
  if (!reader) {
    return false;
  }
  std::vector<std::string> found;
  const std::string name(tag);
  for (pugi::xml_node child : reader.Node().children(name.c_str())) {
    if (pugi::xml_attribute id = child.attribute("id")) {
      found.emplace_back(id.value());
    }
  }
  ids = std::move(found);
  return true;
}

void View::SetInt(std::string_view path, int32_t value) { SetString(path, std::to_string(value)); }

void View::SetUint64(std::string_view path, uint64_t value) { SetString(path, std::to_string(value)); }

// Writes true or false, which ParseBool reads back.
void View::SetBool(std::string_view path, bool value) { SetString(path, value ? "true" : "false"); }

// Creates any missing elements along the path, then replaces the node's text. Takes the lock
// directly, since a ViewReader cannot create elements.
void View::SetString(std::string_view path, std::string_view value) {
  std::lock_guard<std::mutex> lock(mDocument->mutex);
  pugi::xml_node node = FindOrCreate(mDocument->xml, JoinPath(mPath, path));
  node.text().set(std::string(value).c_str());
}

void CreateXmlFileConfig(const std::string& path, int reloadIntervalSec, uint32_t flags, Ref<Config>& out) {
  // Only a reload interval of -1 and no flags are accepted. The returned config is empty until
  // Load is called.
  if (reloadIntervalSec != -1 || flags != 0) {
    throw InvalidArgumentException("Unsupported configuration options for " + path + ": reload interval " +
                                   std::to_string(reloadIntervalSec) + ", flags " + std::to_string(flags));
  }
  out = MakeRef<XmlFileConfig>(path);
}

void CreateScratchConfig(Ref<Config>& out) {
  auto document = std::make_shared<Document>("(scratch configuration)");
  // Gives Find a root to start from, so the root view and paths under it resolve before anything
  // is set.
  document->xml.append_child("config");
  out = MakeRef<DocumentConfig>(std::move(document));
}

// The text is parsed during construction, so malformed XML throws an IOException before out is
// assigned.
void CreateXmlTextConfig(const std::string& xml, Ref<Config>& out) {
  out = MakeRef<XmlTextConfig>(xml);
}

}  // namespace Config
}  // namespace Service
}  // namespace Ombrix
