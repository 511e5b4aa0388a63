// The exception family: every error carries its text and the backtrace of the
// place where it was thrown.
#pragma once

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

namespace Ombrix {

class Throwable : public std::exception {
public:
  explicit Throwable(std::string text);

  const char* what() const noexcept override { return mText.c_str(); }
  const std::string& GetText() const noexcept { return mText; }
  // Symbolised frames of the throw site, one per line.
  std::string GetBacktrace() const;

private:
  std::string mText;
  std::vector<void*> mFrames;
};

class Exception : public Throwable {
public:
  using Throwable::Throwable;
};

// The errno value of a failed system call, taken when constructed.
class SystemErrorCode {
public:
  SystemErrorCode() noexcept : mValue(errno) {}
  explicit SystemErrorCode(int value) noexcept : mValue(value) {}

  int GetValue() const noexcept { return mValue; }
  std::string GetText() const;

private:
  int mValue;
};

class SystemException : public Exception {
public:
  explicit SystemException(const SystemErrorCode& code);
  // The context says what failed on which input, e.g. "bind 127.0.0.1:549".
  SystemException(const std::string& context, const SystemErrorCode& code);

  const SystemErrorCode& GetErrorCode() const noexcept { return mCode; }

private:
  SystemErrorCode mCode;
};

class InvalidArgumentException : public Exception {
public:
  using Exception::Exception;
};

class AlreadyExistsException : public Exception {
public:
  using Exception::Exception;
};

class IOException : public Exception {
public:
  using Exception::Exception;
};

}  // namespace Ombrix
