// The formatter over arbitrary formats and a fixed set of typed records.

#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msgFmt.h"

namespace {

// Zero-initializes the whole record before setting its type, so an unassigned value field stays
// zero; args[9] therefore holds a null string pointer.
MsgFmt_Arg Record(int32_t type) {
  MsgFmt_Arg arg{};
  arg.type = type;
  return arg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static buffers keep the string pointers valid, and the records are refilled with the same
  // values on every call.
  static char narrow[] = "narrow \xc3\xa9 text";
  static char marked[] = "@&!*@*@(fuzz.id)marked";
  static wchar_t wide[] = L"wide \u00e9\U0001F600";
  // Extremes such as INT64_MIN, -DBL_MAX and the smallest subnormal 5e-324 push the renderings to
  // their widest.
  static MsgFmt_Arg args[10];
  args[0] = Record(MSGFMT_ARG_INT32);
  args[0].v.signed32 = -12345;
  args[1] = Record(MSGFMT_ARG_INT64);
  args[1].v.signed64 = INT64_MIN;
  args[2] = Record(MSGFMT_ARG_FLOAT64);
  args[2].v.float64 = -DBL_MAX;
  args[3] = Record(MSGFMT_ARG_STRING8);
  args[3].v.string8 = narrow;
  args[4] = Record(MSGFMT_ARG_STRING32);
  args[4].v.string32 = wide;
  args[5] = Record(MSGFMT_ARG_PTR64);
  args[5].v.unsigned64 = 0xfeedfacecafebeefULL;
  args[6] = Record(MSGFMT_ARG_STRING8);
  args[6].v.string8 = marked;
  args[7] = Record(MSGFMT_ARG_INT32);
  args[7].v.signed32 = 7;
  args[8] = Record(MSGFMT_ARG_FLOAT64);
  args[8].v.float64 = 5e-324;
  args[9] = Record(MSGFMT_ARG_STRING8);  // a null string

  const std::string format(reinterpret_cast<const char*>(data), size);
  char small[32];
  // The 32-byte buffer forces truncation for most formats; the result must be either the full
  // length or -1.
  int total = MsgFmt_Snprintf(small, sizeof small, format.c_str(), args, 10);
  if (total < -1) {
    std::abort();
  }
  // Only modest texts are built whole; the cut one must be their start.
  if (total >= 0 && total < (1 << 20)) {
    size_t length = 0;
    char* text = MsgFmt_Asprintf(&length, format.c_str(), args, 10);
    // The built text must be as long as Snprintf reported and must begin with the truncated copy
    // held in small.
    if (text == nullptr || length != size_t(total) ||
        std::memcmp(text, small, std::strlen(small)) != 0) {
      std::abort();
    }
    std::free(text);
  }
  return 0;
}
