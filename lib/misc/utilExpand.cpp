// Expansion of "~" and "$" in file names, and canonical paths.
#include <ctype.h>
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "ombrix/utilityHalf.h"
#include "posix.h"
#include "util.h"
#include "utilPath.h"

namespace {

// Util_ExpandString gives up and returns null when a name would split into more pieces than this.
const size_t kMaxChunks = 100;
// The passwd buffer starts at 1 KiB and doubles up to 1 MiB.
const size_t kPasswdBufferStart = 1024;
const size_t kPasswdBufferMax = 1 << 20;

// Looks a user up through the reentrant wrappers with a buffer of our own:
// the shared record of the plain forms may be refilled by another thread.
template <typename Lookup>
std::optional<struct passwd> FindUser(Lookup lookup, std::vector<char>* buffer) {
  // Grows the buffer only while the lookup answers ERANGE; any other failure ends the search. The
  // returned entry's strings point into *buffer, so the caller keeps the buffer alive while it
  // reads them.
  for (size_t size = kPasswdBufferStart; size <= kPasswdBufferMax; size *= 2) {
    buffer->resize(size);
    struct passwd entry;
    struct passwd* result = nullptr;
    int error = lookup(&entry, buffer->data(), buffer->size(), &result);
    if (error == 0 && result != nullptr) {
      return entry;
    }
    if (error != ERANGE) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> HomeOf(const std::string& tildeChunk) {
  // The override wins for every tilde form, "~user" included.
  if (gHomeDirOverride != nullptr) {
    return std::string(gHomeDirOverride);
  }
  if (tildeChunk == "~") {
    const char* home = Posix_Getenv("HOME");
    if (home == nullptr) {
      Log("Could not expand environment variable HOME.\n");
      return std::nullopt;
    }
    return std::string(home);
  }
  // "~name" looks up that user's passwd entry for the home directory.
  std::string user = tildeChunk.substr(1);
  std::vector<char> buffer;
  std::optional<struct passwd> entry = FindUser(
      [&](struct passwd* pw, char* data, size_t size, struct passwd** result) {
        return Posix_Getpwnam_r(user.c_str(), pw, data, size, result);
      },
      &buffer);
  if (!entry) {
    Log("Could not get passwd for user '%s'.\n", user.c_str());
    return std::nullopt;
  }
  if (entry->pw_dir == nullptr) {
    Log("Could not get home directory for user.\n");
    return std::nullopt;
  }
  return std::string(entry->pw_dir);
}

std::string VariableValue(const std::string& variable, const char* fileName) {
  const char* value = Posix_Getenv(variable.c_str());
  // The environment comes first. PID and USER, matched without regard to case, are filled in only
  // when the environment lacks them. Any other undefined name is logged and expands to nothing.
  if (value != nullptr) {
    return value;
  }
  if (strcasecmp(variable.c_str(), "PID") == 0) {
    return std::to_string(getpid());
  }
  if (strcasecmp(variable.c_str(), "USER") == 0) {
    std::vector<char> buffer;
    uid_t uid = getuid();
    std::optional<struct passwd> entry = FindUser(
        [&](struct passwd* pw, char* data, size_t size, struct passwd** result) {
          return Posix_Getpwuid_r(uid, pw, data, size, result);
        },
        &buffer);
    return entry && entry->pw_name != nullptr ? entry->pw_name : "unknown";
  }
  Log("Environment variable '%s' not defined in '%s'.\n", variable.c_str(), fileName);
  return "";
}

bool IsNameCharacter(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

extern "C" {

char* Util_ExpandString(const char* fileName) {
  std::string name = fileName;
  // A name with no leading '~' and no '$' is copied as is.
  if (name.empty() || (name[0] != '~' && name.find('$') == std::string::npos)) {
    return Util_SafeStrdup(fileName);
  }
  std::vector<std::string> chunks;
  for (size_t start = 0; start < name.size();) {
    if (chunks.size() == kMaxChunks) {
      Log("%s: Filename \"%s\" has too many chunks.\n", "Util_ExpandString", fileName);
      return nullptr;
    }
    size_t end;
    // A '$' piece runs over letters, digits and '_'; a leading '~' piece runs up to the first '/';
    // any other piece runs to the next '$'. "~/a$HOME/b" splits into "~", "/a", "$HOME" and "/b".
    if (name[start] == '$') {
      end = start + 1;
      while (end < name.size() && IsNameCharacter(name[end])) {
        end++;
      }
    } else if (start == 0 && name[0] == '~') {
      end = name.find('/');
    } else {
      end = name.find('$', start);
    }
    if (end == std::string::npos) {
      end = name.size();
    }
    chunks.push_back(name.substr(start, end - start));
    start = end;
  }
  std::string result;
  for (size_t i = 0; i < chunks.size(); i++) {
    const std::string& chunk = chunks[i];
    if (i == 0 && chunk[0] == '~') {
      // A failed home lookup leaves the tilde piece as written.
      result += HomeOf(chunk).value_or(chunk);
    } else if (chunk[0] == '$' && chunk.size() > 1) {
      result += VariableValue(chunk.substr(1), fileName);
    } else {
      result += chunk;
    }
  }
  return Util_SafeStrdup(result.c_str());
}

char* Util_GetCanonicalPath(const char* path) {
  return Posix_RealPath(path);
}

bool Util_CanonicalPathsIdentical(const char* path1, const char* path2) {
  // Compares the bytes exactly, with case counting, so both paths must already be canonical for
  // equal files to match.
  return strcmp(path1, path2) == 0;
}

}  // extern "C"
