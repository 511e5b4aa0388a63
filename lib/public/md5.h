// The MD5 message digest.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MD5Context {
  uint32_t state[4];
  uint32_t bitCount[2];  // low word first
  unsigned char block[64];
} MD5Context;

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const unsigned char* data, uint32_t length);
// Writes the digest and clears the whole context.
void MD5Final(unsigned char digest[16], MD5Context* context);

#ifdef __cplusplus
}
#endif
