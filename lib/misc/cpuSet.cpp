/*
 * Keeps a CPU set as a bitmap over 64-bit words, with CPU n at bit n % 64 of word n / 64, and
 * converts it to and from text. CpuSet_ToString writes a comma list, optionally folding runs into
 * ranges, and CpuSet_ToHex writes the words from the highest nonzero one down. CpuSet_FromString
 * parses keywords or a list into a local set that reaches the caller only on success. Both writers
 * return false as soon as the text stops fitting, and they leave the buffer NUL-terminated.
 */
#include "cpuSet.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// No bounds check is done here: callers keep cpu below CPUSET_MAX_CPUS.
bool Has(const CpuSet* set, uint32_t cpu) { return (set->words[cpu / 64] >> (cpu % 64)) & 1; }

void Add(CpuSet* set, uint32_t cpu) { set->words[cpu / 64] |= uint64_t{1} << (cpu % 64); }

// Appends formatted text at *used; false when it and the NUL do not fit.
bool AppendNumber(char* buffer, size_t capacity, size_t* used, const char* separator,
                  uint32_t number) {
  const int written = std::snprintf(buffer + *used, capacity - *used, "%s%" PRIu32, separator,
                                    number);
  if (written < 0 || static_cast<size_t>(written) >= capacity - *used) {
    // snprintf may have left a truncated piece; cutting at *used keeps only the whole numbers
    // written before it.
    buffer[*used] = '\0';
    return false;
  }
  *used += static_cast<size_t>(written);
  return true;
}

// Reads decimal digits at *text; false when there are none or the number
// does not stay below limit.
bool ReadNumber(const char** text, uint32_t limit, uint32_t* number) {
  const char* at = *text;
  if (!std::isdigit(static_cast<unsigned char>(*at))) {
    return false;
  }
  // value is 64-bit and is checked after every digit against a 32-bit limit, so it cannot
  // overflow. Example with limit 8: "12" fails at 12, and "07" reads 7.
  uint64_t value = 0;
  while (std::isdigit(static_cast<unsigned char>(*at))) {
    value = value * 10 + static_cast<uint64_t>(*at - '0');
    if (value >= limit) {
      return false;
    }
    ++at;
  }
  *text = at;
  *number = static_cast<uint32_t>(value);
  return true;
}

bool IsSeparator(char c) { return c == ' ' || c == ','; }

}  // namespace

extern "C" {

uint32_t CpuSet_PopulationCount(const CpuSet* set) {
  uint32_t count = 0;
  for (uint64_t word : set->words) {
    count += static_cast<uint32_t>(__builtin_popcountll(word));
  }
  return count;
}

bool CpuSet_ToString(const CpuSet* set, char* buffer, size_t capacity, bool compress) {
  if (capacity == 0) {
    return false;
  }
  buffer[0] = '\0';
  size_t used = 0;
  const char* separator = "";
  for (uint32_t cpu = 0; cpu < CPUSET_MAX_CPUS; ++cpu) {
    if (!Has(set, cpu)) {
      continue;
    }
    uint32_t last = cpu;
    if (compress) {
      while (last + 1 < CPUSET_MAX_CPUS && Has(set, last + 1)) {
        ++last;
      }
    }
    // Only runs of three or more CPUs become a range; a pair is listed singly. Example with
    // compress: {0,1,2,3,5,6} gives "0-3,5,6".
    if (last - cpu >= 2) {
      if (!AppendNumber(buffer, capacity, &used, separator, cpu) ||
          !AppendNumber(buffer, capacity, &used, "-", last)) {
        return false;
      }
    } else {
      for (uint32_t each = cpu; each <= last; ++each) {
        if (!AppendNumber(buffer, capacity, &used, separator, each)) {
          return false;
        }
        separator = ",";
      }
    }
    separator = ",";
    // Skips the CPUs just written, and the loop's increment then moves past last.
    cpu = last;
  }
  return true;
}

bool CpuSet_ToHex(const CpuSet* set, char* buffer, size_t capacity) {
  if (capacity == 0) {
    return false;
  }
  buffer[0] = '\0';
  // Leading all-zero words are skipped. An empty set leaves highest at -1, so the result is an
  // empty string and true.
  int highest = CPUSET_WORDS - 1;
  while (highest >= 0 && set->words[highest] == 0) {
    --highest;
  }
  size_t used = 0;
  for (int word = highest; word >= 0; --word) {
    // The first word is printed without padding, and each lower word as 16 zero-padded digits
    // after a space. For example, words 3 and 0xff print "0x3 00000000000000ff".
    const int written =
        word == highest
            ? std::snprintf(buffer + used, capacity - used, "0x%" PRIx64, set->words[word])
            : std::snprintf(buffer + used, capacity - used, " %016" PRIx64, set->words[word]);
    if (written < 0 || static_cast<size_t>(written) >= capacity - used) {
      buffer[capacity - 1] = '\0';
      return false;
    }
    used += static_cast<size_t>(written);
  }
  return true;
}

bool CpuSet_FromString(const char* text, uint32_t processorCount, CpuSet* set) {
  // With processorCount 0 the limit is 0, so "all" yields an empty set and every number fails.
  const uint32_t limit = processorCount < CPUSET_MAX_CPUS ? processorCount : CPUSET_MAX_CPUS;
  CpuSet built;
  std::memset(&built, 0, sizeof built);
  if (std::strcmp(text, "default") == 0 || std::strcmp(text, "all") == 0) {
    for (uint32_t cpu = 0; cpu < limit; ++cpu) {
      Add(&built, cpu);
    }
    *set = built;
    return true;
  }
  if (std::strcmp(text, "none") == 0) {
    *set = built;
    return true;
  }
  const char* at = text;
  // Rejects an empty string or one that starts with a separator. Separators elsewhere, including a
  // trailing one, are skipped.
  if (!std::isdigit(static_cast<unsigned char>(*at))) {
    return false;
  }
  while (*at != '\0') {
    if (IsSeparator(*at)) {
      ++at;
      continue;
    }
    uint32_t first = 0;
    if (!ReadNumber(&at, limit, &first)) {
      return false;
    }
    uint32_t last = first;
    if (*at == '-') {
      ++at;
      // A range must grow, so "3-3" and "5-2" fail. Example with 8 processors: "0-2,5" adds 0, 1,
      // 2 and 5.
      if (!ReadNumber(&at, limit, &last) || last <= first) {
        return false;
      }
    }
    // After a number, anything other than a separator or the end fails, as in "1x".
    if (*at != '\0' && !IsSeparator(*at)) {
      return false;
    }
    for (uint32_t cpu = first; cpu <= last; ++cpu) {
      Add(&built, cpu);
    }
  }
  *set = built;
  return true;
}

}  // extern "C"
