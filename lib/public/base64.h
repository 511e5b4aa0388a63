// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Encodes with a NUL; false when capacity cannot hold the text and its NUL.
// dataLength (may be null) gets the length written, 0 on failure.
bool Base64_Encode(const uint8_t* source, size_t size, char* target, size_t capacity,
                   size_t* dataLength);
// Decodes up to size bytes or a NUL or "="; white space is skipped, any
// other byte outside the alphabet fails, as does running out of capacity.
bool Base64_ChunkDecode(const char* source, size_t size, uint8_t* target, size_t capacity,
                        size_t* dataLength);
bool Base64_Decode(const char* source, uint8_t* target, size_t capacity, size_t* dataLength);
// Every byte is a letter, a digit, "+", "/" or "=".
bool Base64_ValidEncoding(const char* source, size_t size);
// Bytes an encoding of size bytes takes, its NUL included.
size_t Base64_EncodedLength(const uint8_t* source, size_t size);
// Bytes a padded encoding decodes to.
size_t Base64_DecodedLength(const char* source, size_t size);
// Heap results the caller frees; null (and false) on failure.
bool Base64_EasyEncode(const uint8_t* source, size_t size, char** target);
bool Base64_EasyDecode(const char* source, uint8_t** target, size_t* size);
// True only when the decoded bytes fit in capacity.
bool Base64_DecodeFixed(const char* source, char* target, size_t capacity);

#ifdef __cplusplus
}
#endif
