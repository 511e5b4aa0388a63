#include "bitmap.h"

#include <cstdlib>
#include <cstring>

#include "ombrix/utilityHalf.h"
#include "util.h"

namespace {

constexpr unsigned kEntries = 512;
constexpr uint64_t kAllClear = 0;
constexpr uint64_t kAllSet = ~uint64_t{0};
constexpr int kLevels = 3;  // root, middle, leaf

// Upper levels hold markers or child pointers; leaves hold data words whose
// low 32 bits are bitmap bits (all-set leaf words come only from splitting an
// all-set subtree).
struct Node {
  uint16_t uniform[2];  // entries equal to kAllClear, kAllSet
  uint8_t padding[4];
  uint64_t entries[kEntries];
};
static_assert(sizeof(Node) == 4104, "node size is part of Bitmap_Size");

uint64_t Marker(bool value) { return value ? kAllSet : kAllClear; }

Node* Child(uint64_t entry) { return reinterpret_cast<Node*>(static_cast<uintptr_t>(entry)); }

Node* NewNode(bool value) {
  auto* node = static_cast<Node*>(Util_SafeMalloc(sizeof(Node)));
  node->uniform[value ? 1 : 0] = kEntries;
  node->uniform[value ? 0 : 1] = 0;
  std::memset(node->padding, 0, sizeof node->padding);
  for (uint64_t& entry : node->entries) {
    entry = Marker(value);
  }
  return node;
}

void FreeBelow(Node* node, int level) {
  if (level < kLevels - 1) {
    for (uint64_t entry : node->entries) {
      if (entry != kAllClear && entry != kAllSet) {
        FreeBelow(Child(entry), level + 1);
        std::free(Child(entry));
      }
    }
  }
}

size_t CountNodes(const Node* node, int level) {
  size_t count = 1;
  if (level < kLevels - 1) {
    for (uint64_t entry : node->entries) {
      if (entry != kAllClear && entry != kAllSet) {
        count += CountNodes(Child(entry), level + 1);
      }
    }
  }
  return count;
}

unsigned Slot(uint32_t index, int level) {
  static constexpr unsigned kShift[kLevels] = {23, 14, 5};
  return (index >> kShift[level]) & (kEntries - 1);
}

// The 32 bits of leaf word (root, middle, word); a marker on the way reads as
// a word of all clear or all set bits.
uint32_t ReadWord(const Node* root, unsigned rootSlot, unsigned middleSlot, unsigned wordSlot) {
  uint64_t entry = root->entries[rootSlot];
  if (entry == kAllClear || entry == kAllSet) {
    return static_cast<uint32_t>(entry);
  }
  entry = Child(entry)->entries[middleSlot];
  if (entry == kAllClear || entry == kAllSet) {
    return static_cast<uint32_t>(entry);
  }
  return static_cast<uint32_t>(Child(entry)->entries[wordSlot]);
}

}  // namespace

struct Bitmap {
  Node root;
};

extern "C" {

Bitmap* Bitmap_CreateEmpty(void) { return reinterpret_cast<Bitmap*>(NewNode(false)); }

void Bitmap_Free(Bitmap* bitmap) {
  if (bitmap != nullptr) {
    FreeBelow(&bitmap->root, 0);
    std::free(bitmap);
  }
}

bool Bitmap_Get(const Bitmap* bitmap, uint32_t index) {
  const uint32_t word =
      ReadWord(&bitmap->root, Slot(index, 0), Slot(index, 1), Slot(index, 2));
  return (word >> (index & 0x1F)) & 1;
}

bool Bitmap_Set(Bitmap* bitmap, uint32_t index, bool value) {
  Node* path[kLevels] = {&bitmap->root, nullptr, nullptr};
  const unsigned bit = index & 0x1F;
  for (int level = 0;; ++level) {
    Node* node = path[level];
    uint64_t& entry = node->entries[Slot(index, level)];
    if (entry == Marker(value)) {
      return value;
    }
    if (entry == Marker(!value)) {
      node->uniform[value ? 0 : 1]--;
      if (level == kLevels - 1) {
        entry ^= uint64_t{1} << bit;
        return !value;
      }
      entry = reinterpret_cast<uintptr_t>(NewNode(!value));
    }
    if (level < kLevels - 1) {
      path[level + 1] = Child(entry);
      continue;
    }
    // A leaf data word.
    const bool old = (entry >> bit) & 1;
    if (old == value) {
      return old;
    }
    entry ^= uint64_t{1} << bit;
    if (entry != kAllClear && entry != kAllSet) {
      return old;
    }
    // The word became uniform: collapse every node that is now uniform.
    const int kind = entry == kAllSet ? 1 : 0;
    for (int up = level; up >= 0; --up) {
      Node* current = path[up];
      current->uniform[kind]++;
      if (up == 0) {
        if (current->uniform[kind] > kEntries) {
          Panic("VERIFY %s:%d bugNr=%d\n", "lib/misc/bitmap", __LINE__, 0);
        }
        break;
      }
      if (current->uniform[kind] < kEntries) {
        break;
      }
      std::free(current);
      path[up - 1]->entries[Slot(index, up - 1)] = Marker(kind == 1);
    }
    return old;
  }
}

uint32_t Bitmap_Next(const Bitmap* bitmap, uint32_t index, bool value) {
  const uint32_t flip = value ? 0 : ~uint32_t{0};
  constexpr uint64_t kEnd = uint64_t{1} << 32;
  // 64 bits wide, so running off the top of the index space ends the loop.
  uint64_t position = static_cast<uint32_t>(index + 1);
  while (position < kEnd) {
    const auto at = static_cast<uint32_t>(position);
    const Node* node = &bitmap->root;
    int level = 0;
    uint64_t entry = node->entries[Slot(at, 0)];
    while (level < kLevels - 1 && entry != kAllClear && entry != kAllSet) {
      node = Child(entry);
      ++level;
      entry = node->entries[Slot(at, level)];
    }
    if (level < kLevels - 1) {
      // A uniform subtree answers at once or is stepped over whole.
      if (entry == Marker(value)) {
        return at;
      }
      const unsigned shift = level == 0 ? 23 : 14;
      position = ((position >> shift) + 1) << shift;
      continue;
    }
    const uint32_t bits = (static_cast<uint32_t>(entry) ^ flip) & ~((uint32_t{1} << (at & 0x1F)) - 1);
    if (bits != 0) {
      return (at & ~uint32_t{0x1F}) + static_cast<uint32_t>(__builtin_ctz(bits));
    }
    position = ((position >> 5) + 1) << 5;
  }
  return index;
}

size_t Bitmap_Size(const Bitmap* bitmap) { return CountNodes(&bitmap->root, 0) * sizeof(Node); }

}  // extern "C"
