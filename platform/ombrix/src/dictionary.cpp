/*
 * Loads files of name = value lines into a sorted map behind a C interface, reporting problems
 * into a message list. Dictionary_LoadEx reads the file line by line through ParseLine and
 * ParseValue into a separate map, and merges that map only when the whole file has parsed. A
 * failed load therefore leaves the dictionary unchanged, and names already present that the file
 * lacks are kept.
 */
#include "ombrix/dictionary.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ombrix/utilityHalf.h"

// Message lists belong to the utility library, bound by name.
extern "C" void MsgList_Append(MsgList** list, const char* idFormat, ...);

struct Dictionary {
  std::map<std::string, std::string, std::less<>> values;
};

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view Trim(std::string_view text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The value after "=": a quoted text (backslash escapes the next character)
// or a bare word up to a comment. Nothing but a comment may follow.
std::optional<std::string> ParseValue(std::string_view text) {
  // For a bare value, a b # c gives a b. For a quoted value, "x\"y" # c gives x"y. A quote never
  // closed gives nullopt, including one whose last character is a backslash.
  text = Trim(text);
  if (text.empty() || text.front() != '"') {
    std::string_view bare = Trim(text.substr(0, text.find('#')));
    return std::string(bare);
  }
  std::string value;
  size_t i = 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
    }
    value.push_back(text[i]);
  }
  if (i >= text.size()) {
    return std::nullopt;
  }
  std::string_view rest = Trim(text.substr(i + 1));
  if (!rest.empty() && rest.front() != '#') {
    return std::nullopt;
  }
  return value;
}

// One line into the dictionary; false when it is neither blank, a comment
// nor a name = value pair.
bool ParseLine(std::string_view line, Dictionary& dict) {
  std::string_view content = Trim(line);
  if (content.empty() || content.front() == '#') {
    return true;
  }
  size_t equals = content.find('=');
  if (equals == std::string_view::npos) {
    return false;
  }
  std::string_view name = Trim(content.substr(0, equals));
  // Names may not contain blanks, quotes or #.
  if (name.empty() || name.find_first_of(" \t\"#") != std::string_view::npos) {
    return false;
  }
  std::optional<std::string> value = ParseValue(content.substr(equals + 1));
  if (!value) {
    return false;
  }
  // A later line with the same name overwrites an earlier one.
  dict.values[std::string(name)] = std::move(*value);
  return true;
}

}  // namespace

extern "C" Dictionary* Dictionary_Create(void) { return new Dictionary; }

extern "C" bool Dictionary_LoadEx(Dictionary* dict, const char* path, MsgList** errors) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    // errno is saved before MsgList_Append or Err_Errno2String can change it.
    int error = errno;
    MsgList_Append(errors, "@&!*@*@(dictionary.load.openFailed)Cannot open file \"%s\": %s.\n",
                   path, Err_Errno2String(error));
    return false;
  }
  Dictionary loaded;
  std::string line;
  int lineNumber = 0;
  bool ok = true;
  // The last line counts even without a line feed, but a file ending in a line feed does not gain
  // an extra empty line.
  for (int c = 0; ok && c != EOF;) {
    line.clear();
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
    }
    if (c == EOF && line.empty()) {
      break;
    }
    ++lineNumber;
    // The first syntax error ends the load, and later lines are not read.
    if (!ParseLine(line, loaded)) {
      MsgList_Append(errors,
                     "@&!*@*@(dictionary.load.syntaxError)Syntax error in file \"%s\" at line "
                     "%d.\n",
                     path, lineNumber);
      ok = false;
    }
  }
  if (ok && std::ferror(file)) {
    int error = errno;
    MsgList_Append(errors, "@&!*@*@(dictionary.load.readFailed)Cannot read file \"%s\": %s.\n",
                   path, Err_Errno2String(error));
    ok = false;
  }
  std::fclose(file);
  if (!ok) {
    return false;
  }
  for (auto& entry : loaded.values) {
    dict->values[entry.first] = std::move(entry.second);
  }
  return true;
}

// Returns a strdup copy for the caller to free. Returns null when the name is missing and
// defaultValue is null. The std::less<> comparator lets the lookup use a string_view without
// building a string.
extern "C" char* Dict_GetString(Dictionary* dict, const char* defaultValue, const char* name) {
  auto found = dict->values.find(std::string_view(name));
  const char* value = found != dict->values.end() ? found->second.c_str() : defaultValue;
  return value != nullptr ? strdup(value) : nullptr;
}

extern "C" void Dictionary_Free(Dictionary* dict) { delete dict; }
