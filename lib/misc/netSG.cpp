/*
 * Handles scatter-gather arrays, each a 4-byte header followed directly by 8-byte elements that
 * hold a split 48-bit address and a length. Functions find the elements, sum their lengths, copy
 * an array, or remove a byte range counted across the elements laid end to end, shortening,
 * emptying or splitting elements in place.
 */
#include "netSG.h"

#include <cstring>

namespace {

// NetSG_Elements relies on this layout, finding the elements at array + 1.
static_assert(sizeof(NetSG_Array) == 4 && sizeof(NetSG_Elem) == 8,
              "elements follow the 4-byte header directly");

uint64_t Address(const NetSG_Elem& element) {
  return uint64_t{element.addrHi} << 32 | element.addrLo;
}

void SetAddress(NetSG_Elem* element, uint64_t address) {
  element->addrLo = static_cast<uint32_t>(address);
  element->addrHi = static_cast<uint16_t>(address >> 32);
}

}  // namespace

extern "C" {

NetSG_Elem* NetSG_Elements(NetSG_Array* array) {
  return reinterpret_cast<NetSG_Elem*>(array + 1);
}

const NetSG_Elem* NetSG_ConstElements(const NetSG_Array* array) {
  return reinterpret_cast<const NetSG_Elem*>(array + 1);
}

uint32_t NetSG_GetTotalLength(const NetSG_Array* array) {
  const NetSG_Elem* elements = NetSG_ConstElements(array);
  uint32_t total = 0;
  for (uint16_t i = 0; i < array->numElems; ++i) {
    total += elements[i].length;
  }
  return total;
}

void NetSG_Copy(NetSG_Array* destination, const NetSG_Array* source) {
  destination->reserved = source->reserved;
  destination->numElems = source->numElems;
  std::memmove(NetSG_Elements(destination), NetSG_ConstElements(source),
               size_t{source->numElems} * sizeof(NetSG_Elem));
}

void NetSG_Drop(NetSG_Array* array, uint32_t start, uint32_t end) {
  // start and end are byte offsets over all elements, with end excluded. An empty or reversed
  // range changes nothing.
  if (end <= start) {
    return;
  }
  NetSG_Elem* elements = NetSG_Elements(array);
  uint32_t offset = start;      // relative to the current element
  uint32_t left = end - start;  // bytes still to remove
  for (uint32_t i = 0; left > 0 && i < array->numElems; ++i) {
    NetSG_Elem& element = elements[i];
    const uint32_t length = element.length;
    const uint32_t skip = offset < length ? offset : length;
    const uint32_t available = length - skip;
    const uint32_t take = available < left ? available : left;
    // A split adds an element, so the array needs room for one more. For one element of length 10
    // and range 3 to 6, the head keeps 3 bytes and the tail starts 6 bytes in with length 4.
    if (skip > 0 && skip < length && take < available) {
      // The range lies strictly inside: split into head and tail.
      std::memmove(&elements[i + 2], &elements[i + 1],
                   (array->numElems - i - 1) * sizeof(NetSG_Elem));
      ++array->numElems;
      NetSG_Elem& tail = elements[i + 1];
      SetAddress(&tail, Address(element) + skip + take);
      tail.length = static_cast<uint16_t>(length - skip - take);
      element.length = static_cast<uint16_t>(skip);
      ++i;
    } else if (skip > 0 && skip < length) {
      element.length = static_cast<uint16_t>(skip);  // the tail goes
    } else if (skip == 0 && take == length) {
      // The element keeps its slot with length 0, so indexes do not shift.
      element.length = 0;  // the whole element goes; its slot stays
    } else if (skip == 0 && take > 0) {
      SetAddress(&element, Address(element) + take);  // the head goes
      element.length = static_cast<uint16_t>(length - take);
    }
    offset -= skip;
    left -= take;
  }
}

}  // extern "C"
