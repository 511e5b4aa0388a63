// Code-point operations on UTF-8 strings.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "codeset.h"
#include "ombrix/utilityHalf.h"
#include "unicodeBase.h"
#include "unicodeOperations.h"
#include "util.h"

namespace {

#include "caseFoldingTable.inc"

// U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+180E, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsWhiteSpace(uint16_t unit) {
  // Dispatching on the high byte keeps each test within one 256-unit block. Surrogate units, whose
  // high bytes are 0xD8 to 0xDF, fall through to default, so a surrogate is never whitespace. For
  // 0x2005 the high byte is 0x20 and 0x2005 <= 0x200A, so it is whitespace.
  switch (unit >> 8) {
    case 0x00:
      return (unit >= 0x09 && unit <= 0x0D) || unit == 0x20 || unit == 0x85 || unit == 0xA0;
    case 0x16:
      return unit == 0x1680;
    case 0x18:
      return unit == 0x180E;
    case 0x20:
      return unit <= 0x200A || unit == 0x2028 || unit == 0x2029 || unit == 0x202F ||
             unit == 0x205F;
    case 0x30:
      return unit == 0x3000;
    default:
      return false;
  }
}

// A valid UTF-8 string split at its code points.
class CodePoints {
 public:
  // Panics on invalid UTF-8 before anything is indexed, so every later use can assume a valid
  // string. offsets_ receives the start of each code point and then the end: "aé" (61 C3 A9) gives
  // {0, 1, 3}, so Count() is 2. Only the pointer is kept, so str must outlive the object.
  CodePoints(const char* str, const char* function) : str_(str) {
    if (!CodeSet_IsStringValidUTF8(str)) {
      Panic("%s: invalid UTF8 string @ %p\n", function, static_cast<const void*>(str));
    }
    const char* end = str + strlen(str);
    for (const char* p = str; p < end;) {
      offsets_.push_back(static_cast<size_t>(p - str));
      p += CodeSet_GetUtf8(p, end, nullptr);
    }
    offsets_.push_back(static_cast<size_t>(end - str));
  }

  UnicodeIndex Count() const { return static_cast<UnicodeIndex>(offsets_.size() - 1); }

  // Clamps a start and a length (negative: to the end) to the string.
  void Clamp(UnicodeIndex* start, UnicodeIndex* length) const {
    UnicodeIndex count = Count();
    // With Count() 5, a start of 7 becomes 5 and a start of -2 becomes 0. A length of -1, or any
    // length reaching past the end, then becomes 5 - start, so start + length never exceeds
    // Count().
    if (*start < 0 || *start > count) {
      *start = *start < 0 ? 0 : count;
    }
    if (*length < 0 || *length > count - *start) {
      *length = count - *start;
    }
  }

  std::string Range(UnicodeIndex start, UnicodeIndex length) const {
    // start and length must already be clamped, or the lookup reads past the end of offsets_. The
    // bytes between the two offsets are always whole code points.
    size_t from = offsets_[static_cast<size_t>(start)];
    size_t to = offsets_[static_cast<size_t>(start + length)];
    return std::string(str_ + from, to - from);
  }

 private:
  const char* str_;
  std::vector<size_t> offsets_;  // byte offset of each code point, then the end
};

// Code points above U+FFFF become surrogate pairs. For U+1F600, subtracting 0x10000 leaves 0xF600,
// which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00. The input must be valid UTF-8,
// which callers establish with CodePoints.
std::u16string ToUtf16(const std::string& utf8) {
  std::u16string units;
  const char* end = utf8.data() + utf8.size();
  for (const char* p = utf8.data(); p < end;) {
    uint32_t cp;
    p += CodeSet_GetUtf8(p, end, &cp);
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  return units;
}

// Copying into a std::u16string supplies a zero terminator. The units are then converted as
// UTF-16LE by Unicode_AllocWithLength, which panics instead of returning null.
char* FromUtf16(const char16_t* units, size_t count) {
  std::u16string terminated(units, count);
  return Unicode_AllocWithLength(terminated.c_str(), static_cast<ptrdiff_t>(count * 2),
                                 STRING_ENCODING_UTF16_LE);
}

enum class TrimSide { kLeft = 1, kRight = 2, kBoth = 3 };

char* Trim(const char* str, TrimSide side, const char* function) {
  // This object only validates the input and panics if it is invalid. Trimming works on UTF-16
  // units, which is enough because every whitespace character tested is in the BMP.
  CodePoints checked(str, function);
  std::u16string units = ToUtf16(str);
  size_t begin = 0;
  size_t end = units.size();
  if (side != TrimSide::kRight) {
    while (begin < end && IsWhiteSpace(units[begin])) {
      begin++;
    }
  }
  if (side != TrimSide::kLeft) {
    // The end > begin test stops the right trim from crossing the left one, so an all-whitespace
    // string trims to an empty string.
    while (end > begin && IsWhiteSpace(units[end - 1])) {
      end--;
    }
  }
  return FromUtf16(units.data() + begin, end - begin);
}

// Combines a high/low surrogate pair at index i into one code point; otherwise returns unit, which
// may be a case-folded value passed in instead of units[i]. D83D DE00 gives 0x10000 + (0x3D << 10)
// + 0x200 = 0x1F600.
uint32_t CodePointAt(const std::u16string& units, size_t i, uint32_t unit) {
  if (units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < units.size() &&
      units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
    return 0x10000 + ((units[i] - 0xD800u) << 10) + (units[i + 1] - 0xDC00u);
  }
  return unit;
}

// Searches a code-point range of str for a code-point range of strToFind. Returns the code-point
// index of the first match, or of the final match when last is set, or -1 when there is none. It
// compares the UTF-8 bytes of ranges of equal code-point length, which matches exactly when the
// code points match.
UnicodeIndex Find(const char* str, UnicodeIndex strStart, UnicodeIndex strLength,
                  const char* strToFind, UnicodeIndex findStart, UnicodeIndex findLength,
                  bool last, const char* function) {
  CodePoints haystack(str, function);
  CodePoints needle(strToFind, function);
  haystack.Clamp(&strStart, &strLength);
  needle.Clamp(&findStart, &findLength);
  // An empty needle matches at the start of the range, even when last is set.
  if (findLength == 0) {
    return strStart;
  }
  if (findLength > strLength) {
    return -1;
  }
  std::string wanted = needle.Range(findStart, findLength);
  UnicodeIndex first = strStart;
  UnicodeIndex lastStart = strStart + strLength - findLength;
  // Candidate starts run from strStart to lastStart, and last walks them downward. For a 5-point
  // range at 0 and a 2-point needle, lastStart is 3, so starts 0 to 3 are tried.
  for (UnicodeIndex i = 0; i <= lastStart - first; i++) {
    UnicodeIndex at = last ? lastStart - i : first + i;
    if (haystack.Range(at, findLength) == wanted) {
      return at;
    }
  }
  return -1;
}

}  // namespace

extern "C" {

uint32_t UnicodeSimpleCaseFold(uint32_t codeUnit) {
  // Bits 8 to 15 pick a 256-entry page, and a null page leaves the value unchanged. Otherwise the
  // low 16 bits are replaced by the page entry for the low byte, and the bits above 16 are kept.
  const uint16_t* page = kFoldPages[(codeUnit >> 8) & 0xFF];
  if (page == nullptr) {
    return codeUnit;
  }
  return (codeUnit & 0xFFFF0000u) | page[codeUnit & 0xFF];
}

char* Unicode_Substr(const char* str, UnicodeIndex start, UnicodeIndex length) {
  CodePoints points(str, "Unicode_Substr");
  // Out-of-range arguments are clamped instead of rejected, so a start past the end yields an
  // empty string.
  points.Clamp(&start, &length);
  return Util_SafeStrdup(points.Range(start, length).c_str());
}

UnicodeIndex Unicode_FindSubstrInRange(const char* str, UnicodeIndex strStart,
                                       UnicodeIndex strLength, const char* strToFind,
                                       UnicodeIndex strToFindStart,
                                       UnicodeIndex strToFindLength) {
  return Find(str, strStart, strLength, strToFind, strToFindStart, strToFindLength, false,
              "Unicode_FindSubstrInRange");
}

UnicodeIndex Unicode_FindLastSubstrInRange(const char* str, UnicodeIndex strStart,
                                           UnicodeIndex strLength, const char* strToFind,
                                           UnicodeIndex strToFindStart,
                                           UnicodeIndex strToFindLength) {
  return Find(str, strStart, strLength, strToFind, strToFindStart, strToFindLength, true,
              "Unicode_FindLastSubstrInRange");
}

char* Unicode_ReplaceRange(const char* destination, UnicodeIndex destinationStart,
                           UnicodeIndex destinationLength, const char* source,
                           UnicodeIndex sourceStart, UnicodeIndex sourceLength) {
  CodePoints target(destination, "Unicode_ReplaceRange");
  CodePoints replacement(source, "Unicode_ReplaceRange");
  target.Clamp(&destinationStart, &destinationLength);
  replacement.Clamp(&sourceStart, &sourceLength);
  // Joins destination's prefix, the chosen range of source and destination's suffix, counted in
  // code points. Because both strings were clamped first, a start past the end appends source's
  // range.
  std::string result = target.Range(0, destinationStart) +
                       replacement.Range(sourceStart, sourceLength) +
                       target.Range(destinationStart + destinationLength,
                                    target.Count() - destinationStart - destinationLength);
  return Util_SafeStrdup(result.c_str());
}

int Unicode_CompareRange(const char* str1, UnicodeIndex str1Start, UnicodeIndex str1Length,
                         const char* str2, UnicodeIndex str2Start, UnicodeIndex str2Length,
                         bool ignoreCase) {
  // Strings that are not valid UTF-8 cannot be converted: they sort first.
  if (!CodeSet_IsStringValidUTF8(str1) || !CodeSet_IsStringValidUTF8(str2)) {
    return -1;
  }
  // These calls cannot panic, because both strings passed the validity check above.
  CodePoints points1(str1, "Unicode_CompareRange");
  CodePoints points2(str2, "Unicode_CompareRange");
  points1.Clamp(&str1Start, &str1Length);
  points2.Clamp(&str2Start, &str2Length);
  std::u16string units1 = ToUtf16(points1.Range(str1Start, str1Length));
  std::u16string units2 = ToUtf16(points2.Range(str2Start, str2Length));
  // The shorter string is padded with zero units. The strings hold no NUL, so a zero appears only
  // past an end. Zeros on both sides mean the strings are equal, and a zero on one side makes the
  // shorter string sort first: "a" against "ab" differs at i = 1 with 0 against 'b', giving -1.
  for (size_t i = 0;; i++) {
    uint32_t unit1 = i < units1.size() ? units1[i] : 0;
    uint32_t unit2 = i < units2.size() ? units2[i] : 0;
    if (ignoreCase) {
      unit1 = UnicodeSimpleCaseFold(unit1);
      unit2 = UnicodeSimpleCaseFold(unit2);
    }
    if (unit1 == unit2) {
      if (unit1 == 0 && i >= units1.size()) {
        return 0;
      }
      continue;
    }
    // A surrogate pair sorts by its code point, above every BMP unit.
    uint32_t cp1 = i < units1.size() ? CodePointAt(units1, i, unit1) : 0;
    uint32_t cp2 = i < units2.size() ? CodePointAt(units2, i, unit2) : 0;
    return cp1 < cp2 ? -1 : 1;
  }
}

char* Unicode_FoldCase(const char* str) {
  CodePoints checked(str, "Unicode_FoldCase");
  std::u16string units = ToUtf16(str);
  // Each UTF-16 unit is folded on its own, so the result has as many units as the input.
  for (char16_t& unit : units) {
    unit = static_cast<char16_t>(UnicodeSimpleCaseFold(unit));
  }
  return FromUtf16(units.data(), units.size());
}

char* Unicode_Trim(const char* str) {
  return Trim(str, TrimSide::kBoth, "Unicode_Trim");
}

char* Unicode_TrimLeft(const char* str) {
  return Trim(str, TrimSide::kLeft, "Unicode_TrimLeft");
}

char* Unicode_TrimRight(const char* str) {
  return Trim(str, TrimSide::kRight, "Unicode_TrimRight");
}

}  // extern "C"
