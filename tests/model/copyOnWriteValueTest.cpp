// The holder the shared maps and the store's listeners are kept in: a write
// copies exactly while another holder or a reader's snapshot still holds the
// value, and once they let go, on any thread, the writer changes it in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ombrix/http/copyOnWriteValue.h"

namespace {

using Ombrix::Http::CopyOnWriteValue;
using Value = CopyOnWriteValue<std::string>;
// What another holder reads after the write; empty when none is left.
using OtherReader = std::function<std::string()>;

TEST(CopyOnWriteValueTest, AWriteCopiesExactlyWhileAnotherHolderOrReaderHoldsTheValue) {
  struct Row {
    const char* what;
    std::function<OtherReader(const Value&)> others;
    bool copies;
  };
  const std::vector<Row> rows = {
      {"alone", [](const Value&) { return OtherReader(); }, false},
      {"another holder",
       [](const Value& value) {
         auto other = std::make_shared<Value>(value);
         return OtherReader([other] { return **other; });
       },
       true},
      {"a holder since dropped",
       [](const Value& value) {
         Value other = value;
         other.reset();
         return OtherReader();
       },
       false},
      {"a reader's snapshot",
       [](const Value& value) {
         std::shared_ptr<const std::string> snapshot = value.Share();
         return OtherReader([snapshot] { return *snapshot; });
       },
       true},
      {"a copy of a reader's snapshot, the snapshot dropped",
       [](const Value& value) {
         std::shared_ptr<const std::string> copy = std::shared_ptr<const std::string>(value.Share());
         return OtherReader([copy] { return *copy; });
       },
       true},
      {"a reader's snapshot since dropped",
       [](const Value& value) {
         value.Share().reset();
         return OtherReader();
       },
       false},
      {"a holder moved away",
       [](const Value& value) {
         auto other = std::make_shared<Value>(value);
         auto moved = std::make_shared<Value>(std::move(*other));
         return OtherReader([other, moved] { return other->get() == nullptr ? **moved : std::string("not empty"); });
       },
       true},
  };
  for (const Row& row : rows) {
    Value value(std::string("old"));
    const std::string* before = value.get();
    const OtherReader other = row.others(value);
    EXPECT_EQ(value.IsShared(), row.copies) << row.what;
    std::string& written = value.Mutable();
    EXPECT_EQ(&written != before, row.copies) << row.what;
    written = "new";
    EXPECT_EQ(*value, "new") << row.what;
    EXPECT_FALSE(value.IsShared()) << row.what << ": the writer holds its own";
    if (other) {
      EXPECT_EQ(other(), "old") << row.what << ": the other holder keeps what it had";
    }
  }
}

TEST(CopyOnWriteValueTest, AnEmptyHolderSharesNothing) {
  Value empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.get(), nullptr);
  EXPECT_EQ(empty.Share(), nullptr);
  EXPECT_FALSE(empty.IsShared());
  EXPECT_FALSE(empty.SharesWith(Value()));

  Value held(std::string("x"));
  Value copy = held;
  EXPECT_TRUE(copy.SharesWith(held));
  EXPECT_EQ(held.Share().get(), held.get()) << "a snapshot reads the holder's own value";
  Value moved = std::move(copy);
  EXPECT_EQ(copy.get(), nullptr) << "a moved-from holder is empty";
  EXPECT_TRUE(moved.SharesWith(held));
}

// Readers on other threads read the value through their own holders and
// snapshots and let go; the writer, waiting until it is alone, then writes
// in place. Every read the readers made comes before that write (what a
// race detector checks here).
TEST(CopyOnWriteValueConcurrencyTest, AWriterAloneAgainWritesInPlaceAfterReadersOnOtherThreads) {
  constexpr size_t kLength = 4096;
  for (int round = 0; round < 20; ++round) {
    Value value(std::string(kLength, 'a'));
    const std::string* original = value.get();
    std::atomic<size_t> read{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([snapshot = value.Share(), holder = value, &read]() mutable {
        read += static_cast<size_t>(std::count(snapshot->begin(), snapshot->end(), 'a'));
        read += static_cast<size_t>(std::count(holder->begin(), holder->end(), 'a'));
        snapshot.reset();
        holder.reset();
      });
    }
    while (value.IsShared()) {
      std::this_thread::yield();
    }
    std::string& written = value.Mutable();
    EXPECT_EQ(&written, original) << "alone again: no copy";
    written.assign(kLength, 'b');
    for (std::thread& reader : readers) {
      reader.join();
    }
    EXPECT_EQ(read.load(), 8 * kLength) << "the readers saw only the value before the write";
  }
}

}  // namespace
