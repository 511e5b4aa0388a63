/*
 * Manages KRVIOVec scatter-gather vectors: a sector range (startSector, numSectors, numBytes, read
 * flag) laid over an array of iovec entries. IOV_Allocate puts the entries directly after the
 * header in one block. allocEntries records only a separately allocated array, and IOV_Free frees
 * both. IOV_Split peels a leading run of sectors into a new vector and advances the original in
 * place. The copy routines move bytes between entries and flat buffers, optionally from a byte
 * offset. IOV_WriteIovToIov copies the byte overlap of two vectors, placed by their start sectors.
 */
#include "iovector.h"

#include <cstdlib>
#include <cstring>

#include "ombrix/utilityHalf.h"
#include "util.h"

namespace {

constexpr const char* kSourceName = "lib/misc/iovector";
constexpr int kNullBufferBug = 29009;  // reported with a null copy buffer

[[noreturn]] void VerifyFailed(int line) { Panic("VERIFY %s:%d\n", kSourceName, line); }

[[noreturn]] void NullBuffer(int line) {
  Panic("VERIFY %s:%d bugNr=%d\n", kSourceName, line, kNullBufferBug);
}

// A placeholder has a first entry at IOV_PLACEHOLDER_ADDRESS with length zero. IOV_Split then
// divides only the counts and copies that entry instead of walking entry lengths.
bool IsPlaceholder(const KRVIOVec* v) {
  return v->numEntries > 0 &&
         reinterpret_cast<uintptr_t>(v->entries[0].iov_base) == IOV_PLACEHOLDER_ADDRESS &&
         v->entries[0].iov_len == 0;
}

// sectors * sectorSize, false when negative or beyond 64 bits.
bool SectorBytes(int64_t sectors, uint32_t sectorSize, uint64_t* bytes) {
  // For example, 8 sectors of 512 gives 4096. A count of -1 sectors is refused rather than wrapped
  // to a huge unsigned value.
  return sectors >= 0 &&
         !__builtin_mul_overflow(static_cast<uint64_t>(sectors), uint64_t{sectorSize}, bytes);
}

unsigned char* Bytes(const struct iovec& entry) { return static_cast<unsigned char*>(entry.iov_base); }

// Where byte offset lies in the entries: entry index and offset inside it.
// False (and logged) when the offset is at or past the end.
bool Locate(const char* caller, int line, const struct iovec* entries, uint32_t numEntries,
            size_t offset, uint32_t* index, size_t* inside) {
  size_t passed = 0;
  uint32_t i = 0;
  for (; i < numEntries; ++i) {
    // An offset exactly on a boundary lands at offset 0 of the next entry. Zero-length entries are
    // passed over, since offset < passed never holds for them. For example, with lengths 4, 0, 6
    // and offset 4, the result is index 2, inside 0.
    if (offset < passed + entries[i].iov_len) {
      *index = i;
      *inside = offset - passed;
      return true;
    }
    passed += entries[i].iov_len;
  }
  // Here i equals numEntries and offset - passed is how far the offset lies beyond the last byte.
  Log("IOV: %s:%d i %d (of %d), offsets: entry %zu, iov %zu invalid iov offset\n", caller, line,
      i, numEntries, offset - passed, offset);
  return false;
}

// Walks the entries from byte offset iovOffset for up to length bytes,
// handing each nonempty piece to copy(entry bytes, bytes so far, piece size).
template <class CopyPiece>
size_t CopyFromOffset(const char* caller, const struct iovec* entries, uint32_t numEntries,
                      size_t length, size_t iovOffset, CopyPiece copy) {
  uint32_t i;
  size_t inside;
  if (!Locate(caller, __LINE__, entries, numEntries, iovOffset, &i, &inside)) {
    return 0;
  }
  size_t copied = 0;
  // Only the first entry starts partway in; inside resets to 0 for each later one. The result
  // falls short of length when the entries run out.
  for (; i < numEntries && copied < length; ++i, inside = 0) {
    const size_t available = entries[i].iov_len - inside;
    const size_t take = available < length - copied ? available : length - copied;
    if (take != 0) {
      unsigned char* entryBytes = Bytes(entries[i]);
      // A null entry base is handed on as null instead of having inside added to it.
      copy(entryBytes == nullptr ? nullptr : entryBytes + inside, copied, take);
    }
    copied += take;
  }
  return copied;
}

}  // namespace

extern "C" {

KRVIOVec* IOV_Allocate(uint32_t numEntries) {
  auto* v = static_cast<KRVIOVec*>(
      Util_SafeMalloc(sizeof(KRVIOVec) + size_t{numEntries} * sizeof(struct iovec)));
  // The memset covers only the header, not the entries that follow it.
  std::memset(v, 0, sizeof *v);
  // The entries share the header's block, so allocEntries stays null and one free releases both.
  v->entries = reinterpret_cast<struct iovec*>(v + 1);
  v->numEntries = numEntries;
  v->allocEntries = nullptr;
  return v;
}

void IOV_MakeSingleIOV(KRVIOVec* v, struct iovec* entry, int64_t startSector,
                       int64_t numSectors, uint32_t sectorSize, void* buffer, bool read) {
  uint64_t bytes;
  // Negative or overflowing sizes panic rather than producing a wrong numBytes.
  if (!SectorBytes(numSectors, sectorSize, &bytes)) {
    VerifyFailed(__LINE__);
  }
  v->startSector = startSector;
  v->numSectors = numSectors;
  v->numBytes = bytes;
  v->read = read;
  v->numEntries = 1;
  entry->iov_base = buffer;
  entry->iov_len = bytes;
  v->entries = entry;
  v->allocEntries = entry;
}

KRVIOVec* IOV_Duplicate(const KRVIOVec* v) {
  KRVIOVec* copy = IOV_Allocate(v->numEntries);
  struct iovec* entries = copy->entries;
  *copy = *v;
  copy->entries = entries;
  // The copy's entries are inline, so there is no separate array to free.
  copy->allocEntries = nullptr;
  if (v->numEntries != 0) {
    std::memcpy(entries, v->entries, v->numEntries * sizeof(struct iovec));
  }
  return copy;
}

KRVIOVec* IOV_DuplicateStatic(const KRVIOVec* v, uint32_t numStaticEntries,
                              struct iovec* staticEntries, KRVIOVec* copy) {
  *copy = *v;
  // More entries than the caller's static array holds get a heap array, recorded in
  // copy->allocEntries. Otherwise the static array is used and allocEntries is null.
  if (v->numEntries > numStaticEntries) {
    copy->allocEntries =
        static_cast<struct iovec*>(Util_SafeCalloc(v->numEntries, sizeof(struct iovec)));
    copy->entries = copy->allocEntries;
  } else {
    copy->allocEntries = nullptr;
    copy->entries = staticEntries;
  }
  if (v->numEntries != 0) {
    std::memcpy(copy->entries, v->entries, v->numEntries * sizeof(struct iovec));
  }
  return copy;
}

void IOV_Free(KRVIOVec* v) {
  if (v == nullptr) {
    return;
  }
  std::free(v->allocEntries);
  std::free(v);
}

void IOV_Zero(KRVIOVec* v) {
  uint64_t left = v->numBytes;
  // Zeroes exactly numBytes bytes across the entries and panics if the entries end first. For
  // example, numBytes 10 over lengths 4 and 8 zeroes 4, then 6.
  for (uint32_t i = 0; left > 0; ++i) {
    if (i >= v->numEntries) {
      VerifyFailed(__LINE__);
    }
    const size_t length = left < v->entries[i].iov_len ? left : v->entries[i].iov_len;
    if (length != 0) {
      std::memset(v->entries[i].iov_base, 0, length);
    }
    left -= length;
  }
}

bool IOV_IsZero(const KRVIOVec* v) {
  // Checks every byte of every entry, regardless of numBytes.
  for (uint32_t i = 0; i < v->numEntries; ++i) {
    const unsigned char* bytes = Bytes(v->entries[i]);
    for (size_t j = 0; j < v->entries[i].iov_len; ++j) {
      if (bytes[j] != 0) {
        return false;
      }
    }
  }
  return true;
}

KRVIOVec* IOV_Split(KRVIOVec* v, int64_t numSectors, uint32_t sectorSize) {
  uint64_t bytes;
  // Asking for more sectors than v holds, or a negative or overflowing byte count, returns null
  // with v unchanged.
  if (numSectors > v->numSectors || !SectorBytes(numSectors, sectorSize, &bytes)) {
    return nullptr;
  }
  if (IsPlaceholder(v)) {
    KRVIOVec* n = IOV_Allocate(1);
    struct iovec* entries = n->entries;
    *n = *v;
    n->entries = entries;
    n->allocEntries = nullptr;
    n->numEntries = 1;
    // Both halves keep the same placeholder entry; only the sector and byte counts are divided.
    n->entries[0] = v->entries[0];
    n->numSectors = numSectors;
    n->numBytes = bytes;
    v->startSector += numSectors;
    v->numSectors -= numSectors;
    // numBytes is clamped at zero rather than wrapping.
    v->numBytes -= bytes < v->numBytes ? bytes : v->numBytes;
    return n;
  }
  // Taking everything: n gets a full copy of the entries, and v is left empty but positioned after
  // the range.
  if (numSectors == v->numSectors) {
    KRVIOVec* n = IOV_Duplicate(v);
    v->startSector += numSectors;
    v->numSectors = 0;
    v->numEntries = 0;
    v->numBytes = 0;
    return n;
  }

  // How many entries the first part needs; refused before anything changes
  // when the entries do not reach that far.
  uint32_t taken = 0;
  uint64_t covered = 0;
  // Counts entries until they cover the bytes. For example, with lengths 512, 1024, 512 and bytes
  // 1024: taken is 2 and covered is 1536.
  while (covered < bytes) {
    if (taken >= v->numEntries) {
      return nullptr;
    }
    covered += v->entries[taken++].iov_len;
  }
  KRVIOVec* n = IOV_Allocate(taken);
  struct iovec* entries = n->entries;
  *n = *v;
  n->entries = entries;
  n->allocEntries = nullptr;
  n->numEntries = taken;
  n->numSectors = numSectors;
  n->numBytes = bytes;
  if (taken != 0) {
    std::memcpy(entries, v->entries, taken * sizeof(struct iovec));
  }
  v->startSector += numSectors;
  v->numSectors -= numSectors;
  v->numBytes -= bytes;
  // The last taken entry straddles the split: n keeps its head and v keeps the excess as its first
  // entry. In the example, excess is 512, so n's second entry becomes 512 long. v's first entry
  // then starts 512 bytes into the same buffer, with length 512.
  if (covered > bytes) {
    const size_t excess = covered - bytes;
    struct iovec& last = v->entries[taken - 1];
    entries[taken - 1].iov_len = last.iov_len - excess;
    last.iov_base = Bytes(last) + (last.iov_len - excess);
    last.iov_len = excess;
    // v->entries moves forward within its array; IOV_Free frees allocEntries, not entries.
    v->entries += taken - 1;
    v->numEntries -= taken - 1;
  } else {
    // The split falls exactly on an entry boundary, so v simply starts at the next entry.
    v->entries += taken;
    v->numEntries -= taken;
  }
  return n;
}

void IOV_WriteIovToBuf(const struct iovec* entries, uint32_t numEntries, void* buffer,
                       size_t length) {
  // A null buffer is accepted only when nothing is to be copied.
  if (buffer == nullptr && length != 0) {
    NullBuffer(__LINE__);
  }
  auto* out = static_cast<unsigned char*>(buffer);
  // Stops when either the entries or length run out, and does not report a shortfall.
  for (uint32_t i = 0; i < numEntries && length > 0; ++i) {
    const size_t take = entries[i].iov_len < length ? entries[i].iov_len : length;
    if (take != 0) {
      std::memcpy(out, entries[i].iov_base, take);
    }
    out += take;
    length -= take;
  }
}

void IOV_WriteBufToIov(const void* buffer, size_t length, const struct iovec* entries,
                       uint32_t numEntries) {
  if (buffer == nullptr) {
    NullBuffer(__LINE__);
  }
  const auto* in = static_cast<const unsigned char*>(buffer);
  for (uint32_t i = 0; i < numEntries && length > 0; ++i) {
    const size_t take = entries[i].iov_len < length ? entries[i].iov_len : length;
    if (take != 0) {
      std::memcpy(entries[i].iov_base, in, take);
    }
    in += take;
    length -= take;
  }
}

size_t IOV_WriteIovToBufPlus(const struct iovec* entries, uint32_t numEntries, void* buffer,
                             size_t length, size_t iovOffset) {
  if (buffer == nullptr) {
    NullBuffer(__LINE__);
  }
  auto* out = static_cast<unsigned char*>(buffer);
  // Returns the bytes copied, which is 0 when iovOffset is at or past the end of the entries.
  return CopyFromOffset(__func__, entries, numEntries, length, iovOffset,
                        [out](unsigned char* entryBytes, size_t copied, size_t take) {
                          std::memcpy(out + copied, entryBytes, take);
                        });
}

size_t IOV_WriteBufToIovPlus(const void* buffer, size_t length, const struct iovec* entries,
                             uint32_t numEntries, size_t iovOffset) {
  if (buffer == nullptr) {
    NullBuffer(__LINE__);
  }
  const auto* in = static_cast<const unsigned char*>(buffer);
  return CopyFromOffset(__func__, entries, numEntries, length, iovOffset,
                        [in](unsigned char* entryBytes, size_t copied, size_t take) {
                          // Writing into an entry with a null base panics.
                          if (entryBytes == nullptr) {
                            NullBuffer(__LINE__);
                          }
                          std::memcpy(entryBytes, in + copied, take);
                        });
}

size_t IOV_WriteIovToIov(const KRVIOVec* source, KRVIOVec* destination,
                         uint32_t sectorSizeShift) {
  // Sectors become byte positions by shifting; for example, sector 3 with shift 9 is byte 1536.
  const uint64_t sourceStart = static_cast<uint64_t>(source->startSector) << sectorSizeShift;
  const uint64_t destinationStart = static_cast<uint64_t>(destination->startSector)
                                    << sectorSizeShift;
  const uint64_t sourceEnd = sourceStart + source->numBytes;
  const uint64_t destinationEnd = destinationStart + destination->numBytes;
  // The overlap is from the later start to the earlier end. For example, source [1536, 3584) and
  // destination [2048, 4096) give [2048, 3584), which is 1536 bytes.
  const uint64_t start = sourceStart > destinationStart ? sourceStart : destinationStart;
  const uint64_t end = sourceEnd < destinationEnd ? sourceEnd : destinationEnd;
  if (start >= end) {
    Log("IOV: %s:%d iov [%lu:%lu] and [%lu:%lu] - no overlap!\n", __func__, __LINE__,
        static_cast<unsigned long>(source->startSector),
        static_cast<unsigned long>(source->numSectors),
        static_cast<unsigned long>(destination->startSector),
        static_cast<unsigned long>(destination->numSectors));
    return 0;
  }
  uint32_t i;
  size_t inside;
  // Finds the source position of the overlap, 512 bytes in for the example.
  if (!Locate(__func__, __LINE__, source->entries, source->numEntries, start - sourceStart, &i,
              &inside)) {
    return 0;
  }
  // Offset of the overlap inside the destination, 0 in the example.
  size_t destinationOffset = start - destinationStart;
  size_t left = end - start;
  size_t copied = 0;
  for (; i < source->numEntries && left > 0; ++i, inside = 0) {
    const size_t available = source->entries[i].iov_len - inside;
    const size_t take = available < left ? available : left;
    if (take == 0) {
      continue;
    }
    // Each source piece goes through IOV_WriteBufToIovPlus, which searches the destination from
    // its first entry every time.
    const size_t written =
        IOV_WriteBufToIovPlus(Bytes(source->entries[i]) + inside, take, destination->entries,
                              destination->numEntries, destinationOffset);
    copied += written;
    destinationOffset += written;
    left -= written;
    // A short write means the destination entries ended before destinationOffset + take.
    if (written < take) {
      break;  // the destination has no more room
    }
  }
  return copied;
}

void IOV_Log(const KRVIOVec* v) {
  if (v == nullptr) {
    Log("###### iov is NULL!! ######\n");
    return;
  }
  Log("###### dumping content of iov ######\n");
  Log("%s\n", v->read ? "READ" : "WRITE");
  Log("startSector = %ld\n", static_cast<long>(v->startSector));
  Log("numSectors = %ld\n", static_cast<long>(v->numSectors));
  Log("numBytes = %ld\n", static_cast<long>(v->numBytes));
  Log("numEntries = %d\n", v->numEntries);
  for (uint32_t i = 0; i < v->numEntries; ++i) {
    Log("  entries[%d] = %p / %zu\n", i, v->entries[i].iov_base, v->entries[i].iov_len);
  }
}

}  // extern "C"
