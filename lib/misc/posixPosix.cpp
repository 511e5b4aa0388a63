// The POSIX wrappers for paths, commands, the environment and processes.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ombrix/utilityHalf.h"
#include "posix.h"
#include "posixInt.h"
#include "unicodeBase.h"
#include "util.h"

namespace {

// The fixed buffer that realpath writes the resolved path into.
const size_t kRealPathBuffer = 4096;
// readlink starts with 2048 bytes and grows by 1024 whenever the target may have been cut off.
const size_t kReadLinkStart = 2048;
const size_t kReadLinkStep = 1024;

// Converts one path argument, makes the call, keeps its errno.
template <typename Result, typename Call>
Result WithPath(const char* path, Result failure, Call call) {
  PosixArgument converted(path);
  if (!converted.Ok()) {
    return failure;
  }
  return call(converted.Get());
}

template <typename Result, typename Call>
Result WithPaths(const char* first, const char* second, Result failure, Call call) {
  PosixArgument convertedFirst(first);
  if (!convertedFirst.Ok()) {
    return failure;
  }
  PosixArgument convertedSecond(second);
  if (!convertedSecond.Ok()) {
    return failure;
  }
  return call(convertedFirst.Get(), convertedSecond.Get());
}

// Converts a path and an argument list (all or nothing), then calls.
template <typename Call>
int WithArguments(const char* path, char* const* argVal, Call call) {
  PosixArgument convertedPath(path);
  if (!convertedPath.Ok()) {
    return -1;
  }
  PosixArgumentList arguments(argVal);
  if (!arguments.Ok()) {
    return -1;
  }
  return call(convertedPath.Get(), arguments.Get());
}

// The variable arguments of an execl-style call, arg0 first, without the
// terminating null; an absent arg0 gives an empty list.
std::vector<char*> CollectArguments(const char* arg0, va_list arguments) {
  // Reads arguments up to the first null and then appends a null, so data() works as an argv.
  // Example: ("ls", "-l", NULL) gives {"ls", "-l", nullptr}, and a null arg0 gives {nullptr}.
  std::vector<char*> list;
  for (const char* next = arg0; next != nullptr; next = va_arg(arguments, const char*)) {
    list.push_back(const_cast<char*>(next));
  }
  list.push_back(nullptr);
  return list;
}

__attribute__((format(printf, 2, 0))) int PrintConverted(FILE* stream, const char* format,
                                                        va_list arguments) {
  // Formats in UTF-8 first, then converts the whole text to the current encoding at once.
  char* utf8 = Str_Vasprintf(nullptr, format, arguments);
  if (utf8 == nullptr) {
    return -1;
  }
  char* current = static_cast<char*>(Unicode_GetAllocBytes(utf8, STRING_ENCODING_DEFAULT));
  free(utf8);
  if (current == nullptr) {
    return -1;
  }
  // The converted text goes through "%s" so that no % inside it is read as a conversion. The count
  // returned is in bytes of the current encoding.
  int result = fprintf(stream, "%s", current);
  int savedErrno = errno;
  free(current);
  errno = savedErrno;
  return result;
}

}  // namespace

// A null string converts to null and still counts as Ok. Only a non-null string whose conversion
// fails sets errno to ERANGE.
PosixArgument::PosixArgument(const char* utf8)
    : converted_(utf8 == nullptr ? nullptr
                                 : static_cast<char*>(
                                       Unicode_GetAllocBytes(utf8, STRING_ENCODING_DEFAULT))),
      ok_(utf8 == nullptr || converted_ != nullptr) {
  if (!ok_) {
    errno = ERANGE;
  }
}

PosixArgument::~PosixArgument() {
  // Keeping errno here lets the wrappers return the wrapped call's errno after this destructor has
  // run.
  int savedErrno = errno;
  free(converted_);
  errno = savedErrno;
}

PosixArgumentList::PosixArgumentList(char* const* utf8)
    : converted_(Unicode_GetAllocList(utf8, -1, STRING_ENCODING_DEFAULT)),
      ok_(utf8 == nullptr || converted_ != nullptr) {
  if (!ok_) {
    errno = ERANGE;
  }
}

PosixArgumentList::~PosixArgumentList() {
  int savedErrno = errno;
  // Frees each converted string up to the null terminator, then frees the array itself.
  if (converted_ != nullptr) {
    for (char** entry = converted_; *entry != nullptr; entry++) {
      free(*entry);
    }
    free(converted_);
  }
  errno = savedErrno;
}

char* PosixResultToUtf8(const char* current) {
  if (current == nullptr) {
    return nullptr;
  }
  // Converts from the current encoding to a new UTF-8 string; a null input returns null without
  // converting.
  return UnicodeAllocInternal(current, static_cast<ptrdiff_t>(strlen(current)),
                              STRING_ENCODING_DEFAULT, false);
}

extern "C" {

int Posix_Open(const char* pathName, int flags, ...) {
  // All bits of O_TMPFILE are tested together. On Linux those bits include O_DIRECTORY, so a plain
  // O_DIRECTORY open does not read a mode.
  mode_t mode = 0;
  // O_TMPFILE creates a file too, so it takes a mode like O_CREAT.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    // A mode_t passed through "..." is promoted, so it is read back as int. Without O_CREAT or
    // O_TMPFILE, no mode argument is read at all.
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  return WithPath(pathName, -1, [&](const char* path) { return open(path, flags, mode); });
}

int Posix_Creat(const char* pathName, mode_t mode) {
  // Behaves like open with the write-only, create and truncate flags, which is how creat is
  // defined.
  return Posix_Open(pathName, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

FILE* Posix_Fopen(const char* pathName, const char* mode) {
  return WithPath(pathName, static_cast<FILE*>(nullptr),
                  [&](const char* path) { return fopen(path, mode); });
}

FILE* Posix_Freopen(const char* pathName, const char* mode, FILE* stream) {
  return WithPath(pathName, static_cast<FILE*>(nullptr),
                  [&](const char* path) { return freopen(path, mode, stream); });
}

int Posix_Stat(const char* pathName, struct stat* statBuf) {
  return WithPath(pathName, -1, [&](const char* path) { return stat(path, statBuf); });
}

int Posix_Lstat(const char* pathName, struct stat* statBuf) {
  return WithPath(pathName, -1, [&](const char* path) { return lstat(path, statBuf); });
}

int Posix_Statfs(const char* pathName, struct statfs* statfsBuf) {
  return WithPath(pathName, -1, [&](const char* path) { return statfs(path, statfsBuf); });
}

int Posix_Chmod(const char* pathName, mode_t mode) {
  return WithPath(pathName, -1, [&](const char* path) { return chmod(path, mode); });
}

int Posix_Chown(const char* pathName, uid_t owner, gid_t group) {
  return WithPath(pathName, -1, [&](const char* path) { return chown(path, owner, group); });
}

int Posix_Lchown(const char* pathName, uid_t owner, gid_t group) {
  return WithPath(pathName, -1, [&](const char* path) { return lchown(path, owner, group); });
}

int Posix_Access(const char* pathName, int mode) {
  return WithPath(pathName, -1, [&](const char* path) { return access(path, mode); });
}

int Posix_EuidAccess(const char* pathName, int mode) {
  return WithPath(pathName, -1, [&](const char* path) { return euidaccess(path, mode); });
}

int Posix_Utime(const char* pathName, const struct utimbuf* times) {
  return WithPath(pathName, -1, [&](const char* path) { return utime(path, times); });
}

int Posix_Utimes(const char* pathName, const struct timeval* times) {
  return WithPath(pathName, -1, [&](const char* path) { return utimes(path, times); });
}

int Posix_Truncate(const char* pathName, off_t length) {
  return WithPath(pathName, -1, [&](const char* path) { return truncate(path, length); });
}

int Posix_Mkdir(const char* pathName, mode_t mode) {
  return WithPath(pathName, -1, [&](const char* path) { return mkdir(path, mode); });
}

int Posix_Rmdir(const char* pathName) {
  return WithPath(pathName, -1, [](const char* path) { return rmdir(path); });
}

int Posix_Chdir(const char* pathName) {
  return WithPath(pathName, -1, [](const char* path) { return chdir(path); });
}

int Posix_Unlink(const char* pathName) {
  return WithPath(pathName, -1, [](const char* path) { return unlink(path); });
}

int Posix_Mkfifo(const char* pathName, mode_t mode) {
  return WithPath(pathName, -1, [&](const char* path) { return mkfifo(path, mode); });
}

int Posix_Mknod(const char* pathName, mode_t mode, dev_t device) {
  return WithPath(pathName, -1, [&](const char* path) { return mknod(path, mode, device); });
}

int Posix_Umount(const char* pathName) {
  return WithPath(pathName, -1, [](const char* path) { return umount(path); });
}

long Posix_Pathconf(const char* pathName, int name) {
  return WithPath(pathName, -1L, [&](const char* path) { return pathconf(path, name); });
}

int Posix_Rename(const char* fromPathName, const char* toPathName) {
  return WithPaths(fromPathName, toPathName, -1,
                   [](const char* from, const char* to) { return rename(from, to); });
}

int Posix_Link(const char* oldPathName, const char* newPathName) {
  return WithPaths(oldPathName, newPathName, -1,
                   [](const char* from, const char* to) { return link(from, to); });
}

int Posix_Symlink(const char* target, const char* linkPathName) {
  return WithPaths(target, linkPathName, -1,
                   [](const char* from, const char* to) { return symlink(from, to); });
}

int Posix_Mount(const char* source, const char* target, const char* fileSystemType,
                unsigned long mountFlags, const void* data) {
  return WithPaths(source, target, -1, [&](const char* from, const char* to) {
    return mount(from, to, fileSystemType, mountFlags, data);
  });
}

FILE* Posix_Setmntent(const char* pathName, const char* mode) {
  return WithPath(pathName, static_cast<FILE*>(nullptr),
                  [&](const char* path) { return setmntent(path, mode); });
}

DIR* Posix_OpenDir(const char* pathName) {
  return WithPath(pathName, static_cast<DIR*>(nullptr),
                  [](const char* path) { return opendir(path); });
}

FILE* Posix_Popen(const char* command, const char* mode) {
  // Only the command is converted; mode is passed on as it is.
  return WithPath(command, static_cast<FILE*>(nullptr),
                  [&](const char* converted) { return popen(converted, mode); });
}

int Posix_System(const char* command) {
  return WithPath(command, -1, [](const char* converted) { return system(converted); });
}

void* Posix_Dlopen(const char* name, int flags) {
  return WithPath(name, static_cast<void*>(nullptr),
                  [&](const char* converted) { return dlopen(converted, flags); });
}

void Posix_Perror(const char* message) {
  // errno is saved before converting, because a failed conversion sets ERANGE. perror then reports
  // the caller's error, and a failed conversion passes null, which prints the error text alone.
  int savedErrno = errno;
  PosixArgument converted(message);
  errno = savedErrno;
  perror(converted.Get());
}

int Posix_Setenv(const char* name, const char* value, int overwrite) {
  // The name and the value are converted together; if either has no representation, nothing is
  // set.
  return WithPaths(name, value, -1, [&](const char* convertedName, const char* convertedValue) {
    return setenv(convertedName, convertedValue, overwrite);
  });
}

int Posix_Unsetenv(const char* name) {
  return WithPath(name, -1, [](const char* converted) { return unsetenv(converted); });
}

int Posix_Putenv(char* string) {
  // putenv keeps the pointer itself in the environment, so the string is passed as it is. A
  // converted copy freed on return would leave the environment holding freed memory.
  return putenv(string);
}

int Posix_Execv(const char* pathName, char* const argVal[]) {
  return WithArguments(pathName, argVal, [](const char* path, char* const* arguments) {
    return execv(path, arguments);
  });
}

int Posix_Execvp(const char* fileName, char* const argVal[]) {
  return WithArguments(fileName, argVal, [](const char* file, char* const* arguments) {
    return execvp(file, arguments);
  });
}

int Posix_Execve(const char* pathName, char* const argVal[], char* const envPtr[]) {
  // The environment is converted first. It and the argument list stay alive until execve, which
  // returns only on failure.
  PosixArgumentList environment(envPtr);
  if (!environment.Ok()) {
    return -1;
  }
  return WithArguments(pathName, argVal, [&](const char* path, char* const* arguments) {
    return execve(path, arguments, environment.Get());
  });
}

int Posix_Execl(const char* pathName, const char* arg0, ...) {
  va_list arguments;
  va_start(arguments, arg0);
  std::vector<char*> list = CollectArguments(arg0, arguments);
  va_end(arguments);
  // list already ends with a null, so its data serves directly as argVal; the strings are
  // converted inside Posix_Execv.
  return Posix_Execv(pathName, list.data());
}

int Posix_Execlp(const char* fileName, const char* arg0, ...) {
  va_list arguments;
  va_start(arguments, arg0);
  std::vector<char*> list = CollectArguments(arg0, arguments);
  va_end(arguments);
  return Posix_Execvp(fileName, list.data());
}

char* Posix_RealPath(const char* pathName) {
  PosixArgument path(pathName);
  if (!path.Ok()) {
    return nullptr;
  }
  char resolved[kRealPathBuffer];
  if (realpath(path.Get(), resolved) == nullptr) {
    return nullptr;
  }
  // The resolved path is converted back into a new UTF-8 string.
  return Unicode_AllocWithLength(resolved, -1, STRING_ENCODING_DEFAULT);
}

char* Posix_ReadLink(const char* pathName) {
  PosixArgument path(pathName);
  if (!path.Ok()) {
    return nullptr;
  }
  std::vector<char> target(kReadLinkStart);
  for (;;) {
    ssize_t length = readlink(path.Get(), target.data(), target.size());
    if (length < 0) {
      return nullptr;
    }
    // readlink adds no terminator and cuts a longer target short without warning, so a length
    // equal to the buffer size may be incomplete. Example: a 2048-byte result grows the buffer to
    // 3072 bytes and tries again.
    if (static_cast<size_t>(length) < target.size()) {
      return Unicode_AllocWithLength(target.data(), length, STRING_ENCODING_DEFAULT);
    }
    target.resize(target.size() + kReadLinkStep);
  }
}

char* Posix_MkTemp(const char* pathName) {
  PosixArgument path(pathName);
  if (!path.Ok()) {
    return nullptr;
  }
  // mkstemp rewrites the trailing XXXXXX in place, so it works on a writable copy of the converted
  // template.
  std::string name = path.Get();
  int fd = mkstemp(&name[0]);
  if (fd < 0) {
    return nullptr;
  }
  // The file stays: a name whose file was removed again could be taken by
  // anyone (or be a link) before the caller uses it.
  close(fd);
  return Unicode_AllocWithLength(name.c_str(), -1, STRING_ENCODING_DEFAULT);
}

int Posix_Printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = PrintConverted(stdout, format, arguments);
  va_end(arguments);
  return result;
}

int Posix_Fprintf(FILE* stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = PrintConverted(stream, format, arguments);
  va_end(arguments);
  return result;
}

}  // extern "C"
