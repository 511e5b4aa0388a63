/*
 * Checks the intrusive reference count shared by Ref and ObjectImpl. Each copy adds one to the
 * count, including a copy converted to a base-class Ref. A move hands the reference over without
 * changing the count. Releasing the last reference, by assignment, by Reset or by nullptr, runs
 * the destructor at that moment.
 */
#include <gtest/gtest.h>

#include "ombrix/object.h"

namespace {

using Ombrix::MakeRef;
using Ombrix::ObjectImpl;
using Ombrix::Ref;

// Adds one to a counter owned by the test when it is destroyed, so the test can see exactly when
// the last reference went away.
class Tracked : public ObjectImpl {
public:
  explicit Tracked(int& destroyed) : mDestroyed(destroyed) {}
  ~Tracked() override { ++mDestroyed; }

private:
  int& mDestroyed;
};

TEST(RefTest, LastReferenceDestroysTheObject) {
  int destroyed = 0;
  Ref<Tracked> first = MakeRef<Tracked>(destroyed);
  EXPECT_EQ(first->GetRefCount(), 1u);
  {
    Ref<Tracked> copy = first;
    Ref<ObjectImpl> base = copy;
    EXPECT_EQ(first->GetRefCount(), 3u);
  }
  EXPECT_EQ(first->GetRefCount(), 1u);

  Ref<Tracked> moved = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(moved->GetRefCount(), 1u);

  Ref<Tracked>& alias = moved;
  moved = alias;  // self-assignment must not drop the last reference
  ASSERT_TRUE(moved);
  EXPECT_EQ(destroyed, 0);

  moved = nullptr;
  EXPECT_EQ(destroyed, 1);
}

TEST(RefTest, ResetAndAssignReleaseThePreviousObject) {
  int destroyedA = 0;
  int destroyedB = 0;
  Ref<Tracked> ref = MakeRef<Tracked>(destroyedA);
  Ref<Tracked> other = MakeRef<Tracked>(destroyedB);
  // other's object gains a reference, and the only reference to the first object is released, so
  // that object is destroyed at once.
  ref = other;
  EXPECT_EQ(destroyedA, 1);
  EXPECT_EQ(ref, other);
  ref.Reset();
  other.Reset();
  EXPECT_EQ(destroyedB, 1);
}

}  // namespace
