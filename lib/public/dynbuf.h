// Growable byte buffers that callers embed.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// data is null only while allocated is 0; size <= allocated.
typedef struct DynBuf {
  char* data;
  size_t size;       // bytes in use
  size_t allocated;  // bytes available
} DynBuf;

void DynBuf_Init(DynBuf* buffer);
// Adopts caller memory of allocated bytes, none of it in use.
void DynBuf_InitWithMemory(DynBuf* buffer, size_t allocated, void* data);
// Adopts a heap string (or null) with its terminator outside the size.
void DynBuf_InitWithString(DynBuf* buffer, char* string);
void DynBuf_Destroy(DynBuf* buffer);
// Frees the old data and adopts size bytes at data, all in use.
void DynBuf_Attach(DynBuf* buffer, size_t size, void* data);
// Hands the data to the caller; the buffer is left empty but keeps its size.
void* DynBuf_Detach(DynBuf* buffer);
// Terminates the contents with a NUL and detaches them; running out of
// memory ends the process.
char* DynBuf_DetachString(DynBuf* buffer);
enum { DYNBUF_DETACH_STRING_LINE = __LINE__ };  // named when it ends the process
// Grows the allocation (always, also when it holds minimum already):
// 128 bytes when empty, doubling below 256 KiB, then 256 KiB at a time, or
// minimum when that is more.
bool DynBuf_Enlarge(DynBuf* buffer, size_t minimum);
bool DynBuf_Append(DynBuf* buffer, const void* bytes, size_t count);
// As Enlarge and Append, but failure ends the process naming file and line.
void DynBuf_SafeInternalEnlarge(DynBuf* buffer, size_t minimum, const char* file,
                                unsigned int line);
void DynBuf_SafeInternalAppend(DynBuf* buffer, const void* bytes, size_t count, const char* file,
                               unsigned int line);
#define DynBuf_SafeEnlarge(buffer, minimum) \
  DynBuf_SafeInternalEnlarge((buffer), (minimum), __FILE__, __LINE__)
#define DynBuf_SafeAppend(buffer, bytes, count) \
  DynBuf_SafeInternalAppend((buffer), (bytes), (count), __FILE__, __LINE__)
// Reallocates to exactly the size (size 0 frees).
bool DynBuf_Trim(DynBuf* buffer);
// destination gets its own copy; its old contents are not freed.
bool DynBuf_Copy(const DynBuf* source, DynBuf* destination);

static inline void* DynBuf_Get(const DynBuf* buffer) { return buffer->data; }
static inline size_t DynBuf_GetSize(const DynBuf* buffer) { return buffer->size; }
static inline size_t DynBuf_GetAllocatedSize(const DynBuf* buffer) { return buffer->allocated; }
// The caller keeps size within the allocation.
static inline void DynBuf_SetSize(DynBuf* buffer, size_t size) { buffer->size = size; }

#ifdef __cplusplus
}
#endif
