// Random numbers: a 31-bit multiplicative generator, PCG32 streams, a
// TT800-style generator and the kernel's random device.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Park-Miller minimal standard: the next value after seed (also the next
// seed); never 0.
uint32_t Random_Simple(int seed);

// PCG32 whose increment is the state's own address: every state variable is
// its own stream.
uint32_t Random_Fast(uint64_t* state);
// Two outputs, the first as the high half.
uint64_t Random_Fast64(uint64_t* state);

typedef struct RandomFastContext {
  uint64_t state;
  uint64_t sequence;  // the increment, always odd
} RandomFastContext;

void Random_FastStreamSeed(RandomFastContext* context, uint64_t seed, uint64_t sequence);
uint32_t Random_FastStream(RandomFastContext* context);
uint64_t Random_FastStream64(RandomFastContext* context);

typedef struct rqContext rqContext;
// A new TT800 state (free with free()) from the published table XOR seed.
rqContext* Random_QuickSeed(uint32_t seed);
uint32_t Random_Quick(rqContext* context);

// Fills buffer from /dev/urandom; true only when every byte arrived.
bool Random_Crypto(size_t size, void* buffer);
void Random_CryptoFail(void);

#ifdef __cplusplus
}
#endif
