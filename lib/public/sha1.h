// The SHA-1 message digest.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KRV_SHA1_HASH_LEN 20

typedef struct KRV_SHA1_CTX {
  uint32_t state[5];
  uint32_t count[2];  // bits, low word first
  unsigned char buffer[64];
} KRV_SHA1_CTX;

void KRV_SHA1Init(KRV_SHA1_CTX* context);
void KRV_SHA1Update(KRV_SHA1_CTX* context, const unsigned char* data, size_t length);
// Writes the digest and clears state, count and buffer.
void KRV_SHA1Final(unsigned char digest[KRV_SHA1_HASH_LEN], KRV_SHA1_CTX* context);

#ifdef __cplusplus
}
#endif
