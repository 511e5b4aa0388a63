// Case-insensitive header expressions of the kinds clients keep by the
// thousand, each told apart by its index: ordinary content the regex checks
// must take in bulk.
#pragma once

#include <string>

namespace QuillTest {

inline std::string RealisticHeaderRegex(int i) {
  const std::string n = std::to_string(i);
  switch (i % 5) {
  case 0: return "(?i)^mozilla/5\\.0 \\(x11; linux x86_64\\) applewebkit/[0-9.]+ \\(khtml, like gecko\\) app/" + n + "$";
  case 1: return "(?i)^bearer [a-z0-9_-]+\\.[a-z0-9_-]+\\.[a-z0-9_-]+ tenant-" + n + "$";
  case 2: return "(?i)^(gzip|deflate|br)(, ?(gzip|deflate|br))*; client=" + n + "$";
  case 3: return "(?i)^application/(json|xml)(; ?charset=utf-8)?; version=" + n + "$";
  default: return "(?i)^[a-z0-9-]+\\.tenant-" + n + "\\.example\\.(com|org|net)(:[0-9]+)?$";
  }
}

// Backslashes doubled, as a JSON string holds them.
inline std::string JsonEscapedRegex(const std::string& regex) {
  std::string escaped;
  for (const char c : regex) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return escaped;
}

}  // namespace QuillTest
