// Swizzled message blocks from outside: restored, then formatted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msgFmt.h"

namespace {

// A format that prints every record with the conversion its type needs.
std::string FormatFor(const MsgFmt_Arg* args, int count) {
  std::string format;
  for (int i = 0; i < count; ++i) {
    const char* conversion = nullptr;
    switch (args[i].type) {
      case MSGFMT_ARG_INT32: conversion = "d"; break;
      case MSGFMT_ARG_INT64: conversion = "lld"; break;
      case MSGFMT_ARG_PTR32:
      case MSGFMT_ARG_PTR64: conversion = "p"; break;
      case MSGFMT_ARG_FLOAT64: conversion = "g"; break;
      case MSGFMT_ARG_STRING8:
      case MSGFMT_ARG_ERRNO: conversion = "s"; break;
      case MSGFMT_ARG_STRING16:
      case MSGFMT_ARG_STRING32: conversion = "ls"; break;
      default: break;
    }
    if (conversion != nullptr) {
      format += "%" + std::to_string(i + 1) + "$" + conversion + "|";
    }
  }
  return format;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  // The first byte is the record count; the rest is the block, aligned.
  int count = data[0] % 16;
  std::vector<uint64_t> storage((size - 1) / sizeof(uint64_t) + 1);
  char* block = reinterpret_cast<char*>(storage.data());
  std::memcpy(block, data + 1, size - 1);
  char* end = block + (size - 1);
  auto* args = reinterpret_cast<MsgFmt_Arg*>(block);

  for (int i = 0; i < count; ++i) {
    const void* text = nullptr;
    MsgFmt_GetSwizzledString(args, count, i, end, &text);
  }
  if (MsgFmt_UnswizzleArgs(args, count, end) != 0) {
    return 0;
  }
  std::string format = FormatFor(args, count);
  char* text = MsgFmt_Asprintf(nullptr, format.c_str(), args, count);
  std::free(text);
  return 0;
}
