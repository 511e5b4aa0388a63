/*
 * Records the call stack when a Throwable is built and turns it into text later, one line per
 * frame, with C++ names demangled where the demangler can. SystemErrorCode gives an error number
 * as text, and SystemException builds its message from an optional context and that text.
 */
#include "ombrix/exception.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Ombrix {
namespace {

constexpr int kMaxFrames = 64;

struct FreeDeleter {
  // Lets unique_ptr free the malloc'd buffers from __cxa_demangle and backtrace_symbols.
  void operator()(void* memory) const noexcept { std::free(memory); }
};

// "binary(mangled+0x1c) [0x55...]" with the mangled name readable where the
// demangler knows it.
std::string DemangleFrame(const char* symbol) {
  std::string line = symbol;
  const size_t open = line.find('(');
  const size_t plus = line.find('+', open == std::string::npos ? 0 : open);
  // A frame like "bin(+0x1c)" has '+' right after '(', so there is no name and it is returned
  // unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) {
    return line;
  }
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, FreeDeleter> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
  if (status != 0 || !demangled) {
    return line;
  }
  return line.replace(open + 1, mangled.size(), demangled.get());
}

}  // namespace

Throwable::Throwable(std::string text) : mText(std::move(text)), mFrames(kMaxFrames) {
  // Capture goes into the full 64 slots, then the vector shrinks to the frames actually found;
  // deeper stacks keep only the innermost 64.
  const int count = ::backtrace(mFrames.data(), kMaxFrames);
  mFrames.resize(count > 0 ? static_cast<size_t>(count) : 0);
}

std::string Throwable::GetBacktrace() const {
  if (mFrames.empty()) {
    return {};
  }
  std::unique_ptr<char*, FreeDeleter> symbols(
      ::backtrace_symbols(mFrames.data(), static_cast<int>(mFrames.size())));
  std::string text;
  for (size_t i = 0; i < mFrames.size(); ++i) {
    if (symbols) {
      text += DemangleFrame(symbols.get()[i]);
    } else {
      char address[32];
      std::snprintf(address, sizeof address, "[%p]", mFrames[i]);
      text += address;
    }
    text += '\n';
  }
  return text;
}

std::string SystemErrorCode::GetText() const {
  char buffer[256];
  // The GNU strerror_r returns the text, which may not be in buffer.
  const char* text = ::strerror_r(mValue, buffer, sizeof buffer);
  return text != nullptr ? text : "Unknown error " + std::to_string(mValue);
}

SystemException::SystemException(const SystemErrorCode& code)
    : Exception(code.GetText()), mCode(code) {}

SystemException::SystemException(const std::string& context, const SystemErrorCode& code)
    : Exception(context.empty() ? code.GetText() : context + ": " + code.GetText()), mCode(code) {}

}  // namespace Ombrix
