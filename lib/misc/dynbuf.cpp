/*
 * Manages a growable heap byte buffer described by data, size (bytes in use) and allocated
 * (capacity). Every growing path goes through DynBuf_Enlarge, which sets the growth policy.
 * DynBuf_Detach and DynBuf_DetachString hand the memory to the caller, while DynBuf_Destroy and
 * DynBuf_Attach free it, so memory given to a buffer must come from malloc or realloc.
 */
#include "dynbuf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ombrix/utilityHalf.h"

namespace {

constexpr size_t kFirstAllocation = 128;
constexpr size_t kDoublingLimit = 256 * 1024;

}  // namespace

extern "C" {

void DynBuf_Init(DynBuf* buffer) {
  buffer->data = nullptr;
  buffer->size = 0;
  buffer->allocated = 0;
}

// data is later released with free or grown with realloc, so it must be heap memory.
void DynBuf_InitWithMemory(DynBuf* buffer, size_t allocated, void* data) {
  buffer->data = static_cast<char*>(data);
  buffer->size = 0;
  buffer->allocated = allocated;
}

void DynBuf_InitWithString(DynBuf* buffer, char* string) {
  if (string == nullptr) {
    DynBuf_Init(buffer);
    return;
  }
  const size_t length = std::strlen(string);
  buffer->data = string;
  buffer->size = length;
  // The capacity counts the NUL; the size does not.
  buffer->allocated = length + 1;
}

void DynBuf_Destroy(DynBuf* buffer) {
  std::free(buffer->data);
  DynBuf_Init(buffer);
}

void DynBuf_Attach(DynBuf* buffer, size_t size, void* data) {
  std::free(buffer->data);
  buffer->data = static_cast<char*>(data);
  buffer->size = size;
  buffer->allocated = size;
}

void* DynBuf_Detach(DynBuf* buffer) {
  void* data = buffer->data;
  buffer->data = nullptr;
  // size is left as it was; only data and allocated are cleared.
  buffer->allocated = 0;
  return data;
}

char* DynBuf_DetachString(DynBuf* buffer) {
  // Makes room for a NUL after the data, and the NUL is not counted in size.
  if (buffer->size == buffer->allocated && !DynBuf_Enlarge(buffer, buffer->size + 1)) {
    Panic("MEM_ALLOC %s:%d\n", "lib/public/_virtual_includes/lib/dynbuf",
          DYNBUF_DETACH_STRING_LINE);
  }
  buffer->data[buffer->size] = '\0';
  return static_cast<char*>(DynBuf_Detach(buffer));
}

// Capacity starts at 128 bytes, doubles below 256 KiB and then grows by 256 KiB at a time, never
// below minimum. Example: 300 KiB becomes 556 KiB. On failure the buffer is unchanged.
bool DynBuf_Enlarge(DynBuf* buffer, size_t minimum) {
  size_t grown;
  if (buffer->allocated == 0) {
    grown = kFirstAllocation;
  } else if (buffer->allocated < kDoublingLimit) {
    grown = buffer->allocated * 2;
  } else {
    grown = buffer->allocated + kDoublingLimit;
  }
  if (minimum > grown) {
    grown = minimum;
  }
  if (grown < buffer->allocated) {
    return false;  // wrapped round
  }
  void* data = std::realloc(buffer->data, grown);
  if (data == nullptr) {
    return false;
  }
  buffer->data = static_cast<char*>(data);
  buffer->allocated = grown;
  return true;
}

bool DynBuf_Append(DynBuf* buffer, const void* bytes, size_t count) {
  if (count == 0) {
    return true;
  }
  const size_t size = buffer->size + count;
  if (size < buffer->size) {
    return false;
  }
  // Bytes from the buffer itself move with it when it grows.
  const auto source = reinterpret_cast<uintptr_t>(bytes);
  const auto begin = reinterpret_cast<uintptr_t>(buffer->data);
  // Whether bytes point into the buffer is decided before realloc can move it. Appending the
  // buffer's own "abc" to itself yields "abcabc" even if the data moves.
  const bool inside =
      buffer->data != nullptr && source >= begin && source - begin < buffer->allocated;
  const size_t offset = source - begin;
  if (buffer->allocated < size && !DynBuf_Enlarge(buffer, size)) {
    return false;
  }
  // memmove, not memcpy, because source and destination may share storage.
  std::memmove(buffer->data + buffer->size, inside ? buffer->data + offset : bytes, count);
  buffer->size = size;
  return true;
}

void DynBuf_SafeInternalEnlarge(DynBuf* buffer, size_t minimum, const char* file,
                                unsigned int line) {
  if (!DynBuf_Enlarge(buffer, minimum)) {
    Panic("Unrecoverable memory allocation failure at %s:%u\n", file, line);
  }
}

void DynBuf_SafeInternalAppend(DynBuf* buffer, const void* bytes, size_t count, const char* file,
                               unsigned int line) {
  if (!DynBuf_Append(buffer, bytes, count)) {
    Panic("Unrecoverable memory allocation failure at %s:%u\n", file, line);
  }
}

bool DynBuf_Trim(DynBuf* buffer) {
  // An empty buffer releases its storage instead of reallocating to zero bytes.
  if (buffer->size == 0) {
    std::free(buffer->data);
    buffer->data = nullptr;
    buffer->allocated = 0;
    return true;
  }
  void* data = std::realloc(buffer->data, buffer->size);
  if (data == nullptr) {
    return false;
  }
  buffer->data = static_cast<char*>(data);
  buffer->allocated = buffer->size;
  return true;
}

bool DynBuf_Copy(const DynBuf* source, DynBuf* destination) {
  // With no storage to copy, the destination gets null data but keeps the source size.
  if (source->allocated == 0) {
    DynBuf_Init(destination);
    destination->size = source->size;
    return true;
  }
  // Copies the source capacity as well as its contents.
  auto* data = static_cast<char*>(std::malloc(source->allocated));
  if (data == nullptr) {
    return false;
  }
  if (source->size != 0) {
    std::memcpy(data, source->data, source->size);
  }
  destination->data = data;
  destination->size = source->size;
  destination->allocated = source->allocated;
  return true;
}

}  // extern "C"
