// Scatter-gather lists of pieces with 48-bit addresses. The list's storage
// (a NetSG_Array followed by its elements) is the caller's, and so is
// knowing its capacity.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NetSG_Elem {
  uint32_t addrLo;
  uint16_t addrHi;
  uint16_t length;
} NetSG_Elem;

typedef struct NetSG_Array {
  uint16_t reserved;  // copied, not interpreted
  uint16_t numElems;
  // numElems NetSG_Elem follow
} NetSG_Array;

// The elements that follow the header.
NetSG_Elem* NetSG_Elements(NetSG_Array* array);
const NetSG_Elem* NetSG_ConstElements(const NetSG_Array* array);

uint32_t NetSG_GetTotalLength(const NetSG_Array* array);
void NetSG_Copy(NetSG_Array* destination, const NetSG_Array* source);
// Removes the bytes [start, end) of the data the list describes. A range
// strictly inside one element splits it: the caller keeps room for one more.
void NetSG_Drop(NetSG_Array* array, uint32_t start, uint32_t end);

#ifdef __cplusplus
}
#endif
