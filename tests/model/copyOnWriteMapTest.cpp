// The shared map the records hold their route tables in: copies share one
// map, a write copies it only while it is shared, and the holder that did
// not write never sees the change.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ombrix/http/copyOnWriteMap.h"

namespace {

using Ombrix::Http::CopyOnWriteMap;
using Plain = std::map<int, std::string>;
using Shared = CopyOnWriteMap<Plain>;

// Three entries, each with a one-character value; the read test below counts on that.
const Plain kOriginal{{1, "a"}, {2, "b"}, {3, "c"}};

TEST(CopyOnWriteMapTest, AWriteToASharedMapChangesOnlyTheWriter) {
  struct Row {
    const char* what;
    std::function<void(Shared&)> write;
    Plain expected;
  };
  // One row per way of writing. Several rows take an iterator from the still-shared map through
  // const, which the write must carry over to the writer's own copy.
  const std::vector<Row> rows = {
      {"emplace", [](Shared& m) { m.emplace(4, "d"); }, {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}},
      {"emplace with a hint read through const",
       [](Shared& m) { m.emplace_hint(std::as_const(m).end(), 4, "d"); },
       {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}},
      {"insert", [](Shared& m) { m.insert({0, "z"}); }, {{0, "z"}, {1, "a"}, {2, "b"}, {3, "c"}}},
      {"insert_or_assign", [](Shared& m) { m.insert_or_assign(2, "B"); }, {{1, "a"}, {2, "B"}, {3, "c"}}},
      {"try_emplace", [](Shared& m) { m.try_emplace(5, "e"); }, {{1, "a"}, {2, "b"}, {3, "c"}, {5, "e"}}},
      {"operator[]", [](Shared& m) { m[1] = "A"; }, {{1, "A"}, {2, "b"}, {3, "c"}}},
      {"at", [](Shared& m) { m.at(3) = "C"; }, {{1, "a"}, {2, "b"}, {3, "C"}}},
      {"through an iterator", [](Shared& m) { m.begin()->second = "A"; }, {{1, "A"}, {2, "b"}, {3, "c"}}},
      {"found", [](Shared& m) { m.find(2)->second = "B"; }, {{1, "a"}, {2, "B"}, {3, "c"}}},
      {"Mutable", [](Shared& m) { m.Mutable().erase(1); }, {{2, "b"}, {3, "c"}}},
      {"erase a key", [](Shared& m) { EXPECT_EQ(m.erase(2), 1u); }, {{1, "a"}, {3, "c"}}},
      {"erase at an iterator read through const",
       [](Shared& m) {
         // The iterator passed in points into the shared map; the one returned must point into the
         // writer's copy, at the key that follows 2.
         auto next = m.erase(std::as_const(m).find(2));
         EXPECT_EQ(next->first, 3) << "the iterator returned is into the writer's map";
       },
       {{1, "a"}, {3, "c"}}},
      {"erase a range read through const",
       [](Shared& m) {
         // Both ends come from the shared map, so the returned end must equal the writer's own
         // `end()`.
         const auto next = m.erase(std::as_const(m).lower_bound(2), std::as_const(m).end());
         EXPECT_EQ(next, m.end());
       },
       {{1, "a"}}},
      {"clear", [](Shared& m) { m.clear(); }, {}},
      {"merge", [](Shared& m) {
         Shared other(Plain{{3, "x"}, {9, "i"}});
         m.merge(other);
         EXPECT_EQ(other.Get(), (Plain{{3, "x"}})) << "a key held already stays with the source";
       },
       {{1, "a"}, {2, "b"}, {3, "c"}, {9, "i"}}},
      {"assignment", [](Shared& m) { m = Plain{{7, "g"}}; }, {{7, "g"}}},
  };
  for (const Row& row : rows) {
    // A fresh original and writer for each row, so one row's write cannot leak into the next.
    const Shared original(kOriginal);
    Shared writer = original;
    // The writer must start out sharing, or a write that did not copy would go unnoticed.
    ASSERT_TRUE(writer.SharesWith(original)) << row.what;
    row.write(writer);
    EXPECT_EQ(original.Get(), kOriginal) << row.what << ": the other holder keeps the map as it was";
    EXPECT_EQ(writer.Get(), row.expected) << row.what;
    // After any write, the writer holds a map of its own.
    EXPECT_FALSE(writer.SharesWith(original)) << row.what;
  }
}

TEST(CopyOnWriteMapTest, ReadsAndWritesThatChangeNothingCopyNothing) {
  const Shared original(kOriginal);
  Shared reader = original;
  const Shared& view = reader;
  size_t seen = 0;
  // Iterating through the const view avoids the non-const `begin()`, which the "through an
  // iterator" row above treats as a write.
  for (const auto& entry : view) {
    seen += entry.second.size();
  }
  const Plain& plain = reader;  // a non-const holder still converts through const
  // 3 = three entries × one character each.
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(plain.size(), 3u);
  EXPECT_EQ(view.at(2), "b");
  EXPECT_EQ(view.count(4), 0u);
  EXPECT_EQ(view.find(3)->second, "c");
  EXPECT_EQ(reader.size(), 3u);
  EXPECT_FALSE(reader.empty());
  // Erasing a missing key changes nothing, so the `SharesWith` check below shows it did not copy.
  EXPECT_EQ(reader.erase(4), 0u) << "no such key";
  EXPECT_TRUE(reader.SharesWith(original));
  // Same address: none of these reads made a copy.
  EXPECT_EQ(&reader.Get(), &original.Get());

  // Into an empty holder, a merge takes the source's map as it is.
  Shared empty;
  Shared source = original;
  // The empty holder takes over the source's map without copying it, and the source is left empty.
  empty.merge(source);
  EXPECT_TRUE(empty.SharesWith(original));
  EXPECT_TRUE(source.empty());

  // A holder alone with its map writes in place.
  Shared alone(kOriginal);
  const Plain* before = &alone.Get();
  alone.emplace(4, "d");
  alone.erase(std::as_const(alone).find(1));
  // Unshared, so both writes changed the map in place and its address is the same.
  EXPECT_EQ(&alone.Get(), before);
  EXPECT_FALSE(alone.IsShared());
}

TEST(CopyOnWriteMapTest, EqualityIsByValue) {
  Shared emptied(Plain{{1, "a"}});
  // Now it holds a map of its own, yet it still compares equal to a default-constructed holder.
  emptied.erase(1);  // holds an empty map of its own
  const Shared a(kOriginal);
  const Shared sameValue(kOriginal);
  const Shared other(Plain{{1, "a"}});
  struct Row {
    const char* what;
    bool equal;
    bool expected;
  };
  const Row rows[] = {
      {"empty, emptied", Shared() == emptied, true},
      {"shared", a == Shared(a), true},
      {"same value, other map", a == sameValue, true},
      {"different values", a == other, false},
      {"empty, value", Shared() == a, false},
      {"plain map, same value", kOriginal == a, true},
      {"plain map, other value", a == Plain{{1, "a"}}, false},
      {"plain empty map, empty", emptied == Plain(), true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.equal, row.expected) << row.what;
  }
  EXPECT_TRUE(a != other && other != kOriginal && kOriginal != other);
}

// Holders of one map on several threads, each reading it and writing a copy
// of its own: the map they started from stays whole.
TEST(CopyOnWriteMapConcurrencyTest, HoldersOnSeveralThreadsWriteTheirOwnCopies) {
  const Shared original(kOriginal);
  std::vector<std::thread> threads;
  std::vector<size_t> sizes(4, 0);
  for (size_t t = 0; t < sizes.size(); ++t) {
    threads.emplace_back([&original, &sizes, t] {
      for (int round = 0; round < 200; ++round) {
        Shared mine = original;
        // A failed read returns early and leaves that thread's total short, so the size check
        // below catches it.
        if (std::as_const(mine).at(2) != "b") {
          return;
        }
        // Each round: 3 entries + 1 added − 1 erased = 3, so 200 rounds give 600 per thread.
        mine.emplace(10 + round, "n");
        mine.erase(1);
        // Makes a shared copy and drops it again on this thread, while other threads are copying
        // `original`.
        Shared passed = mine;  // shared again, then dropped on this thread
        sizes[t] += passed.size();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // After all threads have joined, the original still holds its three entries.
  EXPECT_EQ(original.Get(), kOriginal);
  for (size_t size : sizes) {
    EXPECT_EQ(size, 200u * 3u);
  }
}

}  // namespace
