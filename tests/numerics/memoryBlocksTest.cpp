// Buffer pools, pointer hashes, scatter-gather lists, page classes and the
// machine id.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/misc/machineIdInt.h"
#include "machineId.h"
#include "netSG.h"
#include "pageUtil.h"
#include "poolCtx.h"
#include "ptrHash.h"
#include "tests/support/sandbox.h"
#include "tests/support/testSupport.h"

namespace {

// Released buffers form a free list that hands back the last one released first. freeCount tracks
// its length, and releasing null changes nothing.
TEST(PoolCtxTest, ReleasedBufferComesBack) {
  PoolCtx pool;
  PoolCtx_Init(&pool, 100);
  void* first = PoolCtx_Get(&pool);
  void* second = PoolCtx_Get(&pool);
  std::memset(first, 0xAB, 100);
  PoolCtx_Release(first);
  PoolCtx_Release(second);
  EXPECT_EQ(pool.freeCount, 2u);
  EXPECT_EQ(PoolCtx_Get(&pool), second);  // the last released first
  EXPECT_EQ(pool.freeCount, 1u);
  EXPECT_EQ(PoolCtx_Get(&pool), first);
  EXPECT_EQ(pool.freeCount, 0u);
  EXPECT_EQ(pool.freeList, nullptr);
  PoolCtx_Release(first);
  PoolCtx_Release(second);
  PoolCtx_Release(nullptr);
  EXPECT_EQ(pool.freeCount, 2u);
  PoolCtx_FreeAll(&pool);
  EXPECT_EQ(pool.freeCount, 0u);
  EXPECT_EQ(pool.freeList, nullptr);
}

// freeCount is forced to 1 while the free list is empty. The test expects the release to leave
// both fields exactly as set, not pooling the buffer.
TEST(PoolCtxTest, BufferMadeWhileOthersAreSpareIsNotPooled) {
  PoolCtx pool;
  PoolCtx_Init(&pool, 16);
  pool.freeCount = 1;  // as while another thread holds the free list
  void* buffer = PoolCtx_Get(&pool);
  PoolCtx_Release(buffer);  // freed (the address sanitizer sees it go)
  EXPECT_EQ(pool.freeCount, 1u);
  EXPECT_EQ(pool.freeList, nullptr);
}

TEST(PoolCtxTest, ManyThreadsGetAndRelease) {
  PoolCtx pool;
  PoolCtx_Init(&pool, sizeof(uint64_t));
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<bool> clash{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &clash, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto* a = static_cast<uint64_t*>(PoolCtx_Get(&pool));
        auto* b = static_cast<uint64_t*>(PoolCtx_Get(&pool));
        // The thread index sits in the high 32 bits and the round in the low 32, so no two holders
        // write the same pair.
        const uint64_t mark = uint64_t(t) << 32 | static_cast<uint32_t>(round);
        *a = mark;
        *b = ~mark;
        // Yielding widens the window in which another thread could be handed the same buffer.
        std::this_thread::yield();
        if (*a != mark || *b != ~mark) {
          clash = true;  // two holders of one buffer
        }
        PoolCtx_Release(b);
        PoolCtx_Release(a);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(clash);
  size_t onList = 0;
  // The first word of a free buffer is read as the link to the next, matching how the pool is
  // walked here.
  for (void* p = pool.freeList; p != nullptr; p = *static_cast<void**>(p)) {
    ++onList;
  }
  EXPECT_EQ(onList, pool.freeCount);
  // At most 2 buffers per thread are ever out, so the list cannot hold more than 2 × kThreads.
  EXPECT_LE(onList, size_t{2 * kThreads});
  PoolCtx_FreeAll(&pool);
  EXPECT_EQ(pool.freeCount, 0u);
}

TEST(PoolCtxDeathTest, ASizeWithoutRoomForTheHeaderIsAnAllocationFailure) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  PoolCtx pool;
  // UINT64_MAX - 3 leaves no room for the header in the size, so the test expects the get to abort
  // with a message about allocation.
  PoolCtx_Init(&pool, UINT64_MAX - 3);
  EXPECT_DEATH(PoolCtx_Get(&pool), "allocation");
}

// entry comes first, so a PtrHashEntry pointer from the table casts straight back to its Item.
struct Item {
  PtrHashEntry entry;
  int value;
};

TEST(PtrHashTest, InsertLookupDeleteAndWalk) {
  for (uint32_t buckets : {1u, 2u, 64u}) {
    PtrHashTable* table = PtrHash_Alloc(buckets);
    // The expected size is 24 bytes plus 8 per bucket.
    EXPECT_EQ(PtrHash_AllocSize(table), 24 + 8 * size_t{buckets});
    // 200 items in 1 or 2 buckets force long chains, so chained lookup and unlinking are
    // exercised.
    std::vector<Item> items(200);
    std::vector<int> keys(200);
    for (size_t i = 0; i < items.size(); ++i) {
      items[i].entry.key = &keys[i];
      items[i].value = static_cast<int>(i);
      ASSERT_TRUE(PtrHash_Insert(table, &items[i].entry));
    }
    Item duplicate{{nullptr, &keys[7]}, -1};
    // A second entry with an existing key is refused.
    EXPECT_FALSE(PtrHash_Insert(table, &duplicate.entry));
    EXPECT_EQ(PtrHash_GetNumElements(table), 200u);
    EXPECT_EQ(reinterpret_cast<Item*>(PtrHash_Lookup(table, &keys[7]))->value, 7);
    int absent;
    EXPECT_EQ(PtrHash_Lookup(table, &absent), nullptr);
    // The lookup and delete hand back the entry, so a second delete of the same key fails.
    EXPECT_EQ(PtrHash_LookupAndDelete(table, &keys[7]), &items[7].entry);
    EXPECT_FALSE(PtrHash_Delete(table, &keys[7]));
    EXPECT_TRUE(PtrHash_Delete(table, &keys[8]));
    EXPECT_EQ(PtrHash_GetNumElements(table), 198u);

    // The walk survives the callback unlinking its entry.
    struct Walk {
      PtrHashTable* table;
      std::set<int> seen;
    } walk{table, {}};
    // The callback deletes the entry it is given. Every one of the 198 entries must still be
    // visited, and the table must end empty.
    EXPECT_EQ(PtrHash_ForEach(
                  table,
                  [](PtrHashEntry* entry, void* data) {
                    auto* w = static_cast<Walk*>(data);
                    w->seen.insert(reinterpret_cast<Item*>(entry)->value);
                    PtrHash_Delete(w->table, entry->key);
                    return 0;
                  },
                  &walk),
              0);
    EXPECT_EQ(walk.seen.size(), 198u);
    EXPECT_EQ(PtrHash_GetNumElements(table), 0u);
    PtrHash_Insert(table, &items[3].entry);
    // ForEach returns the callback's nonzero value.
    EXPECT_EQ(PtrHash_ForEach(
                  table, [](PtrHashEntry*, void*) { return 42; }, nullptr),
              42);
    PtrHash_Free(table);
  }
}

TEST(PtrHashDeathTest, OnlyPowersOfTwo) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // 48 and 0 are not powers of two.
  EXPECT_DEATH(PtrHash_Alloc(48), "PtrHash_Alloc only takes powers of 2 \n");
  EXPECT_DEATH(PtrHash_Alloc(0), "PtrHash_Alloc only takes powers of 2 \n");
}

// A list with room to grow.
struct SgList {
  NetSG_Array header;
  NetSG_Elem elements[8];
};

struct Piece {
  uint64_t address;
  uint16_t length;
  bool operator==(const Piece& other) const {
    return address == other.address && length == other.length;
  }
};

// Rebuilds each address from a 16-bit high part and a 32-bit low part.
std::vector<Piece> Pieces(NetSG_Array* list) {
  std::vector<Piece> pieces;
  const NetSG_Elem* elements = NetSG_Elements(list);
  for (uint16_t i = 0; i < list->numElems; ++i) {
    pieces.push_back(
        {uint64_t{elements[i].addrHi} << 32 | elements[i].addrLo, elements[i].length});
  }
  return pieces;
}

void SetPieces(SgList* list, const std::vector<Piece>& pieces) {
  // A marker that the operations must leave in place.
  list->header.reserved = 0x1234;
  list->header.numElems = static_cast<uint16_t>(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    list->elements[i].addrLo = static_cast<uint32_t>(pieces[i].address);
    // Keeps bits 32 to 47 of the address; anything higher is cut off.
    list->elements[i].addrHi = static_cast<uint16_t>(pieces[i].address >> 32);
    list->elements[i].length = pieces[i].length;
  }
}

TEST(NetSgTest, DropRows) {
  static_assert(offsetof(SgList, elements) == sizeof(NetSG_Array), "elements follow the header");
  constexpr uint64_t a = 0xFFFFFFFFF0;  // crosses into the high part when advanced
  struct Row {
    std::vector<Piece> before;
    uint32_t start, end;
    std::vector<Piece> after;
  };
  // Each row drops bytes [start, end) counted across the whole list. A drop inside one piece
  // splits it, as with [a,100) minus 10..20. A piece emptied completely keeps its slot with length
  // 0. A drop past the total only empties what follows. A drop with start equal to end changes
  // nothing.
  const Row rows[] = {
      {{{a, 100}}, 10, 20, {{a, 10}, {a + 20, 80}}},
      {{{a, 100}}, 0, 100, {{a, 0}}},
      {{{a, 100}}, 90, 100, {{a, 90}}},
      {{{a, 100}}, 0, 30, {{a + 30, 70}}},
      {{{a, 100}}, 30, 30, {{a, 100}}},
      {{{a, 10}, {0x500, 10}, {0x900, 10}}, 5, 25, {{a, 5}, {0x500, 0}, {0x905, 5}}},
      {{{a, 10}, {0x500, 10}, {0x900, 10}}, 12, 15, {{a, 10}, {0x500, 2}, {0x505, 5}, {0x900, 10}}},
      {{{a, 10}, {0x500, 0}, {0x900, 10}}, 10, 500, {{a, 10}, {0x500, 0}, {0x900, 0}}},
  };
  for (const Row& row : rows) {
    SgList list{};
    SetPieces(&list, row.before);
    NetSG_Drop(&list.header, row.start, row.end);
    EXPECT_EQ(Pieces(&list.header), row.after) << row.start << ".." << row.end;
    EXPECT_EQ(list.header.reserved, 0x1234);
  }
  SgList source{};
  SetPieces(&source, {{a, 10}, {0x500, 20}});
  // The total is the sum of the lengths, 10 + 20.
  EXPECT_EQ(NetSG_GetTotalLength(&source.header), 30u);
  SgList copy{};
  NetSG_Copy(&copy.header, &source.header);
  // copy started zeroed, so the marker shows the header's reserved field is copied too.
  EXPECT_EQ(copy.header.reserved, 0x1234);
  EXPECT_EQ(Pieces(&copy.header), Pieces(&source.header));
}

// 512 eight-byte words. SetWord writes through memcpy, so no aligned store is needed.
struct Page {
  alignas(8) unsigned char bytes[PAGEUTIL_PAGE_SIZE] = {};
  void SetWord(size_t index, uint64_t value) { std::memcpy(bytes + 8 * index, &value, 8); }
};

TEST(PageUtilTest, Classes) {
  struct Row {
    const char* what;
    void (*fill)(Page&);
    uint8_t pageClass;
    uint64_t datum;
  };
  // Each row pairs a fill with a class and datum. A word only in the low half of word 2 gives
  // class 1, and word 4 alone gives class 2. The last word alone gives class 3. A repeated 32-bit
  // or 64-bit pattern gives class 4 or 5. One value in every even word with zeros between gives
  // class 6. Every other fill gives class 7 and datum 0.
  const Row rows[] = {
      {"zero", [](Page&) {}, 0, 0},
      {"low half of word 2", [](Page& p) { p.SetWord(2, 0x12345678); }, 1, 0x12345678},
      {"word 4", [](Page& p) { p.SetWord(4, 0xAB00000000000001); }, 2, 0xAB00000000000001},
      {"last byte", [](Page& p) { p.bytes[4095] = 1; }, 3, uint64_t{1} << 56},
      {"32-bit value", [](Page& p) { std::memset(p.bytes, 1, sizeof p.bytes); }, 4, 0x01010101},
      {"64-bit value",
       [](Page& p) {
         for (size_t i = 0; i < 512; ++i) p.SetWord(i, 0x1111111122222222);
       },
       5, 0x1111111122222222},
      {"word then zero",
       [](Page& p) {
         for (size_t i = 0; i < 512; i += 2) p.SetWord(i, 77);
       },
       6, 77},
      {"two words alternating",
       [](Page& p) {
         for (size_t i = 0; i < 512; ++i) p.SetWord(i, i % 2 == 0 ? 5 : 6);
       },
       7, 0},
      {"repeat broken", [](Page& p) { std::memset(p.bytes, 1, sizeof p.bytes); p.bytes[100] = 2; },
       7, 0},
      {"high half of word 2", [](Page& p) { p.SetWord(2, uint64_t{1} << 40); }, 7, 0},
      {"low half of word 3", [](Page& p) { p.SetWord(3, 1); }, 7, 0},
      {"word 3 and word 4", [](Page& p) { p.SetWord(3, 1); p.SetWord(4, 9); }, 7, 0},
      {"high half of word 3", [](Page& p) { p.SetWord(3, uint64_t{1} << 63); }, 7, 0},
      {"word 2 and word 4", [](Page& p) { p.SetWord(2, 1); p.SetWord(4, 1); }, 7, 0},
      {"word 4 and the last", [](Page& p) { p.SetWord(4, 1); p.SetWord(511, 1); }, 7, 0},
      {"word 100", [](Page& p) { p.SetWord(100, 1); }, 7, 0},
  };
  for (const Row& row : rows) {
    Page page;
    row.fill(page);
    const uint8_t pageClass = PageUtil_GetPageClass(page.bytes);
    EXPECT_EQ(pageClass, row.pageClass) << row.what;
    EXPECT_EQ(PageUtil_GetCanonicalData(page.bytes, pageClass), row.datum) << row.what;
    EXPECT_EQ(PageUtil_IsZeroPage(page.bytes), row.pageClass == 0) << row.what;
  }
  Page a, b;
  EXPECT_TRUE(PageUtil_ArePagesEqual(a.bytes, b.bytes));
  b.bytes[4095] = 1;
  // Equality must cover the page up to its last byte.
  EXPECT_FALSE(PageUtil_ArePagesEqual(a.bytes, b.bytes));
}

TEST(PageUtilDeathTest, UnknownClass) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  Page page;
  // 8 lies past the classes the rows show and is expected to abort.
  EXPECT_DEATH(PageUtil_GetCanonicalData(page.bytes, 8), "NOT_IMPLEMENTED lib/misc/pageUtil:[0-9]+\n");
}

class FakeHost final : public MachineId::Sources {
public:
  // Returns an allocated copy of name, or null to act out a host-name failure.
  char* HostName() override { return name == nullptr ? nullptr : strdup(name); }
  // Records each interface asked about. An unknown name gives ENODEV; a known name fills a fixed
  // address whose last byte comes from answers, then returns the stored error.
  int HardwareAddress(const char* interfaceName, unsigned char address[6]) override {
    asked.push_back(interfaceName);
    const auto found = answers.find(interfaceName);
    if (found == answers.end()) {
      return ENODEV;
    }
    std::memcpy(address, "\x02\x11\x22\x33\x44\x55", 6);
    address[5] = static_cast<unsigned char>(found->second.second);
    return found->second.first;
  }
  const char* name = "quillhost";
  std::map<std::string, std::pair<int, int>> answers;  // error, last address byte
  std::vector<std::string> asked;
};

class MachineIdTest : public ::testing::Test {
protected:
  // Clears the fake sources so later tests use the real host.
  void TearDown() override { MachineId::SetSources(nullptr); }
};

TEST_F(MachineIdTest, HashAndFirstAddress) {
  FakeHost host;
  host.answers = {{"eth2", {0, 0x66}}, {"eth3", {0, 0x77}}};
  MachineId::SetSources(&host);
  QuillTest::ScopedCapture capture;
  uint32_t hash = 0;
  uint64_t id = 0;
  Hostinfo_MachineID(&hash, &id);
  // The expected hash is traced here: start at 5381, then for each byte h = h × 33 + byte, modulo
  // 2^32.
  uint32_t expected = 5381;
  for (const char* p = "quillhost"; *p != '\0'; ++p) {
    expected = expected * 33 + static_cast<unsigned char>(*p);
  }
  EXPECT_EQ(hash, expected);
  EXPECT_EQ(MachineId::HashHostName(""), 5381u);
  EXPECT_EQ(MachineId::HashHostName("a"), 5381u * 33 + 'a');
  const unsigned char bytes[8] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66, 0, 0};
  uint64_t expectedId;
  std::memcpy(&expectedId, bytes, 8);
  // The id is the six address bytes followed by two zero bytes, read as one host word. It comes
  // from eth2, the first interface that answers.
  EXPECT_EQ(id, expectedId);
  // eth0 and eth1 give ENODEV, and the search stops at eth2, so eth3 is never asked.
  EXPECT_EQ(host.asked, (std::vector<std::string>{"eth0", "eth1", "eth2"}));
  EXPECT_TRUE(capture->Records().empty());
  // Cached: asked no more.
  Hostinfo_MachineID(&hash, &id);
  EXPECT_EQ(host.asked.size(), 3u);
}

TEST_F(MachineIdTest, FailuresGiveZeroAndWarnings) {
  FakeHost host;
  host.name = nullptr;
  // A null host name gives a hash of 0. EACCES on eth1 is not ENODEV, so it counts as an
  // unexpected failure and ends the search with an id of 0.
  host.answers = {{"eth1", {EACCES, 0}}, {"eth2", {0, 0x66}}};
  MachineId::SetSources(&host);
  QuillTest::ScopedCapture capture;
  uint32_t hash = 1;
  uint64_t id = 1;
  Hostinfo_MachineID(&hash, &id);
  EXPECT_EQ(hash, 0u);
  EXPECT_EQ(id, 0u);
  std::vector<std::string> messages;
  for (const auto& record : capture->Records()) {
    messages.push_back(record.message);
  }
  const std::vector<std::string> expected{
      "Hostinfo_MachineID Hostinfo_HostName failure; providing default.",
      "ObtainHardwareID unexpected failure: " + std::to_string(EACCES) + ".",
      std::string("Hostinfo_MachineID ObtainHardwareID failure (") + std::strerror(EACCES) +
          "); providing default.",
  };
  EXPECT_EQ(messages, expected);

  FakeHost none;  // no interface at all
  MachineId::SetSources(&none);
  QuillTest::ScopedCapture quiet;
  Hostinfo_MachineID(&hash, &id);
  EXPECT_EQ(id, 0u);
  // With no interface known, each of the eight names gives ENODEV. The id is 0, and nothing is
  // logged, because ENODEV is not treated as a failure.
  EXPECT_EQ(none.asked.size(), 8u);
  EXPECT_TRUE(quiet->Records().empty());
}

TEST_F(MachineIdTest, PrivateNetworkNamespaceHasNoHardwareId) {
  QUILL_REQUIRE_NAMESPACES();
  // Forking keeps the new network namespace out of the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 2 reports that the namespace could not be made; _exit keeps the child from running
    // the parent's exit handlers.
    if (::unshare(CLONE_NEWNET) != 0) {
      ::_exit(2);
    }
    QuillTest::ScopedCapture capture;
    uint32_t hash;
    uint64_t id = 1;
    // With no interface but loopback in the new namespace, the test expects an id of 0 and no
    // warning.
    Hostinfo_MachineID(&hash, &id);
    ::_exit(id == 0 && capture->Records().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(MachineIdTest, ThisHostAnswersWithoutAFault) {
  uint32_t hash = 0;
  uint64_t id = 0;
  // The real sources are in use here, since TearDown cleared any fake ones.
  Hostinfo_MachineID(&hash, &id);
  EXPECT_NE(hash, 0u);  // every host has a name
}

}  // namespace
