// Argument and result conversion shared by the POSIX wrappers.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <vector>

// A UTF-8 argument in the current encoding for the life of the object;
// null stays null. Freeing keeps errno as the call left it.
class PosixArgument {
 public:
  explicit PosixArgument(const char* utf8);
  PosixArgument(const PosixArgument&) = delete;
  PosixArgument& operator=(const PosixArgument&) = delete;
  ~PosixArgument();

  // False when a non-null argument had no representation; errno is then
  // ERANGE.
  bool Ok() const { return ok_; }
  const char* Get() const { return converted_; }

 private:
  char* converted_;
  bool ok_;
};

// A null-terminated list of UTF-8 arguments in the current encoding.
class PosixArgumentList {
 public:
  explicit PosixArgumentList(char* const* utf8);
  PosixArgumentList(const PosixArgumentList&) = delete;
  PosixArgumentList& operator=(const PosixArgumentList&) = delete;
  ~PosixArgumentList();

  bool Ok() const { return ok_; }
  char* const* Get() const { return converted_; }

 private:
  char** converted_;
  bool ok_;
};

// A string from the system in the current encoding as new UTF-8, or null
// when it cannot be converted.
char* PosixResultToUtf8(const char* current);
