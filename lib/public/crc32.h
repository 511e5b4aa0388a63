// Cyclic redundancy checks: CRC-32C (Castagnoli), the standard CRC-32 and a
// 6-bit CRC. The 32-bit ones take and return finished values, so a buffer
// computed in pieces, each result passed on, equals computing it at once;
// start with 0.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Set by Crc32_Init when the processor has the SSE4.2 crc32 instruction;
// clearing it makes Crc32_Compute take the table path.
extern bool crc32InstructionSupported;

// Build the tables once; the Compute functions call them on first use too.
void Crc32_Init(void);
void Crc32_InitStd(void);

uint32_t Crc32_Compute(uint32_t crc, const void* buffer, size_t length);
uint32_t Crc32_ComputeStd(uint32_t crc, const void* buffer, size_t length);
// CRC-6/G-704 continued from crc (0 to start).
uint8_t crc6_update(uint8_t crc, const void* buffer, size_t length);

#ifdef __cplusplus
}
#endif
