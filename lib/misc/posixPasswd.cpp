// The POSIX wrappers for the password, group and mount databases.
#include <errno.h>
#include <grp.h>
#include <mntent.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "posix.h"
#include "posixInt.h"
#include "unicodeBase.h"
#include "util.h"

namespace {

// Owns one converted string and frees it with free. Strings already converted are therefore
// released when a later conversion fails or an early return leaves them unclaimed.
struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using Utf8String = std::unique_ptr<char, FreeDeleter>;

// Converts each string to UTF-8; false when one cannot be.
bool ConvertAll(const std::vector<const char*>& strings, std::vector<Utf8String>* converted) {
  for (const char* string : strings) {
    converted->emplace_back(PosixResultToUtf8(string));
    // converted keeps one slot per input, nulls included, so its indexes match the caller's field
    // and target lists. Only a non-null string that converts to null counts as failure.
    if (string != nullptr && !converted->back()) {
      return false;
    }
  }
  return true;
}

// A null string takes no room. Example: "root", "x" and null need 5 + 2 + 0 = 7 bytes.
size_t PackedSize(const std::vector<Utf8String>& strings) {
  size_t total = 0;
  for (const Utf8String& string : strings) {
    total += string ? strlen(string.get()) + 1 : 0;
  }
  return total;
}

// Writes the strings one after another into [area, area + room) and points
// each target at its copy (a null string stays null).
bool Pack(const std::vector<Utf8String>& strings, char* area, size_t room,
          const std::vector<char**>& targets) {
  // Checking the total first means nothing is written and no target changes when the strings do
  // not fit.
  if (PackedSize(strings) > room) {
    return false;
  }
  char* next = area;
  for (size_t i = 0; i < strings.size(); i++) {
    if (!strings[i]) {
      *targets[i] = nullptr;
      continue;
    }
    size_t length = strlen(strings[i].get()) + 1;
    memcpy(next, strings[i].get(), length);
    *targets[i] = next;
    next += length;
  }
  return true;
}

// Converts and packs the five strings of a password entry.
int PackPasswd(struct passwd* entry, char* buffer, size_t size) {
  std::vector<Utf8String> converted;
  // errno is restored on every path, because these functions report errors only through their
  // return value.
  int savedErrno = errno;
  bool ok = ConvertAll({entry->pw_name, entry->pw_passwd, entry->pw_gecos, entry->pw_dir,
                        entry->pw_shell},
                       &converted);
  if (!ok) {
    errno = savedErrno;
    return ENOMEM;
  }
  // The original strings still point into buffer, so all of them are converted into separate
  // copies before Pack writes over it.
  if (!Pack(converted, buffer, size,
            {&entry->pw_name, &entry->pw_passwd, &entry->pw_gecos, &entry->pw_dir,
             &entry->pw_shell})) {
    errno = savedErrno;
    return ERANGE;
  }
  errno = savedErrno;
  return 0;
}

// Runs a reentrant lookup, then packs the UTF-8 strings into the buffer;
// on any error the result is null.
template <typename Lookup>
int PackedPasswdLookup(Lookup lookup, struct passwd* entry, char* buffer, size_t size,
                       struct passwd** result) {
  int error = lookup();
  // A zero error with a null result means there is no such entry, and it is passed on unchanged.
  if (error == 0 && *result != nullptr) {
    error = PackPasswd(entry, buffer, size);
  }
  if (error != 0) {
    *result = nullptr;  // the entry may be half rewritten
  }
  return error;
}

// The process-wide records of the static-result forms.
struct passwd gPasswdRecord;
// Each static-result call frees the strings of the previous result and reuses its record, so a
// pointer returned earlier then shows the newest entry. As zero-initialised statics, the records
// hold only nulls before the first call.
struct group gGroupRecord;
struct mntent gMntentRecord;

void FreePasswdStrings(struct passwd* record) {
  free(record->pw_name);
  free(record->pw_passwd);
  free(record->pw_gecos);
  free(record->pw_dir);
  free(record->pw_shell);
}

// Conversion comes first, so on failure the previous record stays as it was. The struct copy then
// carries the numeric fields such as uid and gid, and the string pointers are replaced by the
// converted copies.
struct passwd* FillPasswdRecord(const struct passwd* entry) {
  if (entry == nullptr) {
    return nullptr;
  }
  std::vector<Utf8String> converted;
  if (!ConvertAll({entry->pw_name, entry->pw_passwd, entry->pw_gecos, entry->pw_dir,
                   entry->pw_shell},
                  &converted)) {
    errno = ENOMEM;
    return nullptr;
  }
  FreePasswdStrings(&gPasswdRecord);
  gPasswdRecord = *entry;
  gPasswdRecord.pw_name = converted[0].release();
  gPasswdRecord.pw_passwd = converted[1].release();
  gPasswdRecord.pw_gecos = converted[2].release();
  gPasswdRecord.pw_dir = converted[3].release();
  gPasswdRecord.pw_shell = converted[4].release();
  return &gPasswdRecord;
}

}  // namespace

extern "C" {

struct passwd* Posix_Getpwnam(const char* name) {
  PosixArgument converted(name);
  if (!converted.Ok()) {
    return nullptr;
  }
  // getpwnam's result lives in the C library's own storage; it is copied into the wrapper's record
  // rather than returned.
  return FillPasswdRecord(getpwnam(converted.Get()));
}

struct passwd* Posix_Getpwuid(uid_t uid) {
  return FillPasswdRecord(getpwuid(uid));
}

// Walks the database one entry per call, each entry replacing the last one in the shared record.
struct passwd* Posix_Getpwent(void) {
  return FillPasswdRecord(getpwent());
}

void Posix_Endpwent(void) {
  endpwent();
}

// *result is cleared first so that every failing return leaves it null. A name with no
// representation returns ERANGE, which is taken from errno.
int Posix_Getpwnam_r(const char* name, struct passwd* entry, char* buffer, size_t size,
                     struct passwd** result) {
  *result = nullptr;
  PosixArgument converted(name);
  if (!converted.Ok()) {
    return errno;
  }
  return PackedPasswdLookup(
      [&] { return getpwnam_r(converted.Get(), entry, buffer, size, result); }, entry, buffer,
      size, result);
}

int Posix_Getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size,
                     struct passwd** result) {
  *result = nullptr;
  return PackedPasswdLookup([&] { return getpwuid_r(uid, entry, buffer, size, result); }, entry,
                            buffer, size, result);
}

struct group* Posix_Getgrnam(const char* name) {
  PosixArgument converted(name);
  if (!converted.Ok()) {
    return nullptr;
  }
  struct group* entry = getgrnam(converted.Get());
  if (entry == nullptr) {
    return nullptr;
  }
  // The strings are the name, the password, then the members in order, so member i sits at index 2
  // + i. A null gr_mem counts as no members.
  std::vector<const char*> strings{entry->gr_name, entry->gr_passwd};
  size_t memberCount = 0;
  for (; entry->gr_mem != nullptr && entry->gr_mem[memberCount] != nullptr; memberCount++) {
    strings.push_back(entry->gr_mem[memberCount]);
  }
  std::vector<Utf8String> convertedStrings;
  if (!ConvertAll(strings, &convertedStrings)) {
    errno = ENOMEM;
    return nullptr;
  }
  // The old record is freed only after conversion has succeeded, so it stays intact on failure.
  free(gGroupRecord.gr_name);
  free(gGroupRecord.gr_passwd);
  if (gGroupRecord.gr_mem != nullptr) {
    for (char** member = gGroupRecord.gr_mem; *member != nullptr; member++) {
      free(*member);
    }
    free(gGroupRecord.gr_mem);
  }
  gGroupRecord.gr_gid = entry->gr_gid;
  gGroupRecord.gr_name = convertedStrings[0].release();
  gGroupRecord.gr_passwd = convertedStrings[1].release();
  gGroupRecord.gr_mem =
      static_cast<char**>(Util_SafeMalloc((memberCount + 1) * sizeof(char*)));
  for (size_t i = 0; i < memberCount; i++) {
    gGroupRecord.gr_mem[i] = convertedStrings[2 + i].release();
  }
  gGroupRecord.gr_mem[memberCount] = nullptr;
  return &gGroupRecord;
}

int Posix_Getgrnam_r(const char* name, struct group* entry, char* buffer, size_t size,
                     struct group** result) {
  *result = nullptr;
  PosixArgument converted(name);
  if (!converted.Ok()) {
    return errno;
  }
  int error = getgrnam_r(converted.Get(), entry, buffer, size, result);
  if (error != 0 || *result == nullptr) {
    *result = nullptr;
    return error;
  }
  *result = nullptr;
  int savedErrno = errno;
  std::vector<const char*> strings{entry->gr_name, entry->gr_passwd};
  std::vector<char**> targets{&entry->gr_name, &entry->gr_passwd};
  size_t memberCount = 0;
  for (; entry->gr_mem != nullptr && entry->gr_mem[memberCount] != nullptr; memberCount++) {
    strings.push_back(entry->gr_mem[memberCount]);
    targets.push_back(&entry->gr_mem[memberCount]);
  }
  std::vector<Utf8String> convertedStrings;
  if (!ConvertAll(strings, &convertedStrings)) {
    errno = savedErrno;
    return ENOMEM;
  }
  // The member array stays where the call put it; the strings go into the
  // part of the buffer before or after it, never across it.
  char* bufferEnd = buffer + size;
  char* arrayStart = reinterpret_cast<char*>(entry->gr_mem);
  char* arrayEnd = reinterpret_cast<char*>(entry->gr_mem + memberCount + 1);
  char* area = buffer;
  size_t room = size;
  // Example with 8-byte pointers: take a 1024-byte buffer and a three-member array at offset 200,
  // which ends at 232 with its terminator. Strings needing 150 bytes go in [0, 200). Strings
  // needing 300 bytes go in [232, 1024), which has 792 bytes of room.
  if (entry->gr_mem != nullptr && arrayStart < bufferEnd && arrayEnd > buffer) {
    size_t before = static_cast<size_t>(arrayStart - buffer);
    size_t after = static_cast<size_t>(bufferEnd - arrayEnd);
    if (PackedSize(convertedStrings) <= before) {
      room = before;
    } else {
      area = arrayEnd;
      room = after;
    }
  }
  // Pack rewrites the member pointers inside the array through targets. When the strings do not
  // fit, it writes nothing and the call returns ERANGE with result still null.
  bool packed = Pack(convertedStrings, area, room, targets);
  errno = savedErrno;
  if (!packed) {
    return ERANGE;
  }
  *result = entry;
  return 0;
}

int Posix_GetGroupList(const char* user, gid_t group, gid_t* groups, int* ngroups) {
  PosixArgument converted(user);
  if (!converted.Ok()) {
    // Without a usable name, the user is known only to be in the given group.
    if (*ngroups < 1) {
      *ngroups = 1;
      // As with getgrouplist, an array that is too small gets -1, with *ngroups set to the count
      // needed.
      return -1;
    }
    groups[0] = group;
    *ngroups = 1;
    return 1;
  }
  return getgrouplist(converted.Get(), group, groups, ngroups);
}

struct mntent* Posix_Getmntent(FILE* stream) {
  struct mntent* entry = getmntent(stream);
  if (entry == nullptr) {
    return nullptr;
  }
  std::vector<Utf8String> converted;
  if (!ConvertAll({entry->mnt_fsname, entry->mnt_dir, entry->mnt_type, entry->mnt_opts},
                  &converted)) {
    errno = ENOMEM;
    return nullptr;
  }
  free(gMntentRecord.mnt_fsname);
  free(gMntentRecord.mnt_dir);
  free(gMntentRecord.mnt_type);
  free(gMntentRecord.mnt_opts);
  gMntentRecord.mnt_fsname = converted[0].release();
  gMntentRecord.mnt_dir = converted[1].release();
  gMntentRecord.mnt_type = converted[2].release();
  gMntentRecord.mnt_opts = converted[3].release();
  // The two counts are copied as they are; only the strings need converting.
  gMntentRecord.mnt_freq = entry->mnt_freq;
  gMntentRecord.mnt_passno = entry->mnt_passno;
  return &gMntentRecord;
}

struct mntent* Posix_Getmntent_r(FILE* stream, struct mntent* entry, char* buffer, int size) {
  // No entry fits in fewer bytes than its four terminators, and the C
  // library spins on a 1-byte buffer; such a call reads nothing.
  constexpr int kSmallestEntry = 4;
  if (size < kSmallestEntry) {
    errno = ERANGE;
    return nullptr;
  }
  if (getmntent_r(stream, entry, buffer, size) == nullptr) {
    return nullptr;
  }
  std::vector<Utf8String> converted;
  if (!ConvertAll({entry->mnt_fsname, entry->mnt_dir, entry->mnt_type, entry->mnt_opts},
                  &converted)) {
    errno = ENOMEM;
    return nullptr;
  }
  // As in the passwd case, the originals lie in buffer, so every string must be converted into its
  // own copy before they are packed over it. size is positive here because of the check above.
  if (!Pack(converted, buffer, static_cast<size_t>(size),
            {&entry->mnt_fsname, &entry->mnt_dir, &entry->mnt_type, &entry->mnt_opts})) {
    errno = ERANGE;
    return nullptr;
  }
  return entry;
}

}  // extern "C"
