/*
 * Allocation wrappers that Panic instead of returning null, plus small helpers: word-wise copying,
 * byte-counted pointer arithmetic, comparisons that take the same time whatever they find, IP
 * address checks and sleeping. Each allocator comes in two forms: the "0" form reports only the
 * failure, and the "1" form also reports the bug number, file and line it is given.
 * gHomeDirOverride is set here and read by HomeOf during "~" expansion.
 */
#include "util.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostinfo.h"
#include "ombrix/utilityHalf.h"

namespace {

[[noreturn]] void AllocationFailed(int32_t bugNumber, const char* file, int32_t line) {
  // A bugNumber of -1 means there is no number to print.
  if (bugNumber == -1) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", file, line);
  }
  Panic("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n", file, line,
        bugNumber);
}

[[noreturn]] void AllocationFailed() { Panic("Unrecoverable memory allocation failure\n"); }

char* CopyAtMost(const char* text, size_t length) {
  // Copies up to length bytes, stopping early at a NUL, and always terminates the copy: ("abc", 2)
  // gives "ab". Returns null if malloc fails.
  const size_t kept = ::strnlen(text, length);
  auto* copy = static_cast<char*>(std::malloc(kept + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text, kept);
    copy[kept] = '\0';
  }
  return copy;
}

template <class Word>
bool AllAligned(const void* destination, const void* source, size_t length) {
  // ORing both addresses with the length leaves a zero remainder only if all three are multiples
  // of the word size. 0x1000, 0x2004 and 16 give 0x3014: not a multiple of 8, but a multiple of 4.
  return (reinterpret_cast<uintptr_t>(destination) | reinterpret_cast<uintptr_t>(source) | length) %
             sizeof(Word) ==
         0;
}

template <class Word>
void CopyWords(void* destination, const void* source, size_t length) {
  auto* to = static_cast<char*>(destination);
  const auto* from = static_cast<const char*>(source);
  // Runs whole words only; AllAligned has already made length a multiple of sizeof(Word).
  for (size_t offset = 0; offset < length; offset += sizeof(Word)) {
    std::memcpy(to + offset, from + offset, sizeof(Word));
  }
}

}  // namespace

extern "C" {

// When set, this replaces HOME and the passwd lookup for every "~" expansion.
char* gHomeDirOverride = nullptr;

void* UtilSafeMalloc0(size_t size) {
  void* result = std::malloc(size);
  // A null result for size 0 is allowed by malloc, so it is passed back instead of raising a
  // Panic. The same rule holds in each allocator below.
  if (result == nullptr && size != 0) {
    AllocationFailed();
  }
  return result;
}

void* UtilSafeMalloc1(size_t size, int32_t bugNumber, const char* file, int32_t line) {
  void* result = std::malloc(size);
  if (result == nullptr && size != 0) {
    AllocationFailed(bugNumber, file, line);
  }
  return result;
}

void* UtilSafeRealloc0(void* pointer, size_t size) {
  void* result = std::realloc(pointer, size);
  // realloc to size 0 may return null; that passes without a Panic.
  if (result == nullptr && size != 0) {
    AllocationFailed();
  }
  return result;
}

void* UtilSafeRealloc1(void* pointer, size_t size, int32_t bugNumber, const char* file,
                       int32_t line) {
  void* result = std::realloc(pointer, size);
  if (result == nullptr && size != 0) {
    AllocationFailed(bugNumber, file, line);
  }
  return result;
}

void* UtilSafeCalloc0(size_t count, size_t size) {
  void* result = std::calloc(count, size);
  if (result == nullptr && count != 0 && size != 0) {
    AllocationFailed();
  }
  return result;
}

void* UtilSafeCalloc1(size_t count, size_t size, int32_t bugNumber, const char* file,
                      int32_t line) {
  void* result = std::calloc(count, size);
  if (result == nullptr && count != 0 && size != 0) {
    AllocationFailed(bugNumber, file, line);
  }
  return result;
}

char* UtilSafeStrdup0(const char* text) {
  // A null string gives null instead of a Panic, in each strdup form.
  if (text == nullptr) {
    return nullptr;
  }
  char* copy = ::strdup(text);
  if (copy == nullptr) {
    AllocationFailed();
  }
  return copy;
}

char* UtilSafeStrdup1(const char* text, int32_t bugNumber, const char* file, int32_t line) {
  if (text == nullptr) {
    return nullptr;
  }
  char* copy = ::strdup(text);
  if (copy == nullptr) {
    AllocationFailed(bugNumber, file, line);
  }
  return copy;
}

char* UtilSafeStrndup0(const char* text, size_t length) {
  if (text == nullptr) {
    return nullptr;
  }
  char* copy = CopyAtMost(text, length);
  if (copy == nullptr) {
    AllocationFailed();
  }
  return copy;
}

char* UtilSafeStrndup1(const char* text, size_t length, int32_t bugNumber, const char* file,
                       int32_t line) {
  if (text == nullptr) {
    return nullptr;
  }
  char* copy = CopyAtMost(text, length);
  if (copy == nullptr) {
    AllocationFailed(bugNumber, file, line);
  }
  return copy;
}

void* Util_Memcpy(void* destination, const void* source, size_t length) {
  // Uses the widest word that all three values allow, and falls back to memcpy otherwise.
  if (AllAligned<uint64_t>(destination, source, length)) {
    CopyWords<uint64_t>(destination, source, length);
  } else if (AllAligned<uint32_t>(destination, source, length)) {
    CopyWords<uint32_t>(destination, source, length);
  } else if (length != 0) {
    std::memcpy(destination, source, length);
  }
  return destination;
}

void* Util_Memdup(const void* source, size_t size) {
  // Returns null for size 0 and for a failed malloc; it never raises a Panic.
  if (size == 0) {
    return nullptr;
  }
  void* copy = std::malloc(size);
  return copy != nullptr ? Util_Memcpy(copy, source, size) : nullptr;
}

void Util_Memfree(void* pointer) { std::free(pointer); }

void* PtrUtil_PtrPlusOffset(void* pointer, size_t count, size_t elementSize) {
  return static_cast<char*>(pointer) + count * elementSize;
}

const void* PtrUtil_PtrPlusOffsetConst(const void* pointer, size_t count, size_t elementSize) {
  return static_cast<const char*>(pointer) + count * elementSize;
}

void* PtrUtil_PtrPlusPlus(void** pointer, size_t elementSize) {
  *pointer = static_cast<char*>(*pointer) + elementSize;
  return *pointer;
}

const void* PtrUtil_PtrPlusPlusConst(const void** pointer, size_t elementSize) {
  *pointer = static_cast<const char*>(*pointer) + elementSize;
  return *pointer;
}

void* PtrUtil_PtrMinusMinus(void** pointer, size_t elementSize) {
  *pointer = static_cast<char*>(*pointer) - elementSize;
  return *pointer;
}

const void* PtrUtil_PtrMinusMinusConst(const void** pointer, size_t elementSize) {
  *pointer = static_cast<const char*>(*pointer) - elementSize;
  return *pointer;
}

ptrdiff_t PtrUtil_PtrMinusPtr(const void* a, const void* b, size_t elementSize) {
  // Byte distance divided by elementSize: pointers 12 bytes apart with elementSize 4 give 3.
  return (static_cast<const char*>(a) - static_cast<const char*>(b)) /
         static_cast<ptrdiff_t>(elementSize);
}

void* PtrUtil_CreateCopy(const void* source, size_t size) {
  void* copy = Util_SafeMalloc(size);
  // Zero bytes need no copy, and the allocation may legitimately be null then.
  if (size != 0) {
    std::memcpy(copy, source, size);
  }
  return copy;
}

void PtrUtil_Swap(void* a, void* b, size_t size) {
  char small[256];
  // Values up to 256 bytes pass through the stack buffer. A larger value uses a heap copy of a,
  // which already holds a's bytes, so the first memcpy applies only to the stack buffer.
  void* temporary = size <= sizeof small ? small : PtrUtil_CreateCopy(a, size);
  if (temporary == small) {
    std::memcpy(small, a, size);
  }
  std::memcpy(a, b, size);
  std::memcpy(b, temporary, size);
  if (temporary != small) {
    std::free(temporary);
  }
}

void PtrUtil_CopyOnto(void* destination, const void* source, size_t size) {
  // memmove, so source and destination may overlap.
  std::memmove(destination, source, size);
}

bool UtilConstTimeMemDiff(const void* a, const void* b, size_t length, size_t* count) {
  // The reads are volatile and the loop has no early exit, so every byte is always compared.
  // *count, when given, receives the number of differing bytes.
  const auto* left = static_cast<const volatile unsigned char*>(a);
  const auto* right = static_cast<const volatile unsigned char*>(b);
  size_t differing = 0;
  for (size_t i = 0; i < length; ++i) {
    differing += static_cast<size_t>(left[i] != right[i]);
  }
  if (count != nullptr) {
    *count = differing;
  }
  return differing != 0;
}

bool Util_ConstTimeMemDiff(const void* a, const void* b, size_t length) {
  return UtilConstTimeMemDiff(a, b, length, nullptr);
}

bool UtilConstTimeStrDiff(const char* s1, const char* s2, size_t* count) {
  const volatile char* left = s1;
  const volatile char* right = s2;
  size_t differing = 0;
  for (;;) {
    // The loop runs over s1's length alone. "abc" against "a" compares a/a, b/NUL, c/NUL and
    // NUL/NUL, which gives 2; "a" against "abc" gives 1.
    const char c = *left;
    differing += static_cast<size_t>(c != *right);
    // Branch-free: stay on s2's NUL once there.
    right += static_cast<size_t>(*right != '\0');
    if (c == '\0') {
      break;
    }
    ++left;
  }
  if (count != nullptr) {
    *count = differing;
  }
  return differing != 0;
}

bool Util_ConstTimeStrDiff(const char* s1, const char* s2) {
  return UtilConstTimeStrDiff(s1, s2, nullptr);
}

void Util_OverrideHomeDir(const char* directory) { gHomeDirOverride = Util_SafeStrdup(directory); }

// Only a leading '/' counts; null gives false.
bool Util_IsAbsolutePath(const char* path) { return path != nullptr && path[0] == '/'; }

bool Util_IPv4AddrValid(const char* text) {
  in_addr address{};
  // A true result needs inet_pton to return 1, that is, a well-formed dotted-quad IPv4 address.
  return text != nullptr && ::inet_pton(AF_INET, text, &address) == 1;
}

bool Util_IPv6AddrValid(const char* text) {
  if (text == nullptr) {
    return false;
  }
  char withoutZone[47];
  // Drops a zone suffix before parsing, so "fe80::1%eth0" is checked as "fe80::1". Text that
  // begins with '%' matches nothing and gives false.
  if (std::sscanf(text, "%46[^%]", withoutZone) != 1) {
    return false;
  }
  in6_addr address{};
  return ::inet_pton(AF_INET6, withoutZone, &address) == 1;
}

bool Util_IPAddrValid(const char* text) {
  return Util_IPv4AddrValid(text) || Util_IPv6AddrValid(text);
}

void Util_Usleep(long microseconds) {
  // Waits too long to count in nanoseconds saturate: some 292 years.
  constexpr int64_t kLongest = INT64_MAX / 1000;
  const int64_t wanted = microseconds <= 0 ? 0
                         : microseconds > kLongest ? INT64_MAX
                                                   : static_cast<int64_t>(microseconds) * 1000;
  // Sleeps until the timer shows the whole wait has passed, so an early wakeup just starts another
  // step. Even a zero or negative wait calls usleep(0) once.
  const int64_t start = Hostinfo_SystemTimerNS();
  int64_t elapsed = 0;
  do {
    // usleep takes 32 bits; longer waits go round the loop.
    constexpr int64_t kLongestStep = 1000000;
    // Remaining time in microseconds, taken in steps of at most one second: 2.5 s sleeps 1 s, 1 s,
    // then 0.5 s.
    const int64_t remaining = (wanted - elapsed) / 1000;
    ::usleep(static_cast<useconds_t>(remaining < kLongestStep ? remaining : kLongestStep));
    elapsed = Hostinfo_SystemTimerNS() - start;
  } while (elapsed < wanted);
}

void Util_Sleep(unsigned int seconds) { Util_Usleep(static_cast<long>(seconds) * 1000000); }

}  // extern "C"
