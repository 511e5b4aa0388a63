// CopyOnWriteValue<T>: one value shared by every copy of its holder until
// one of them changes it. The copy-on-write maps hold their maps this way,
// and the configuration store its listeners.
//
// Reading goes through const: get(), *, ->. Mutable() gives the value for
// writing, copied first when other holders or readers (Share) still hold it.
// An empty holder holds nothing, and a moved-from one is empty.
//
// Threads: a shared value is never changed, and the count of its holders is
// atomic, so holders of one value may live on different threads. One holder
// is no safer than the value itself. The holder owns that count, and reads
// it with acquire: a writer alone with the value sees every read the other
// holders made before they let go, and so do race detectors, which do not
// model a relaxed read followed by a fence.
#pragma once

#include <memory>
#include <utility>

#include "ombrix/object.h"

namespace Ombrix {
namespace Http {

template <class T>
class CopyOnWriteValue {
public:
  CopyOnWriteValue() noexcept = default;
  explicit CopyOnWriteValue(T value) : mNode(MakeRef<Node>(std::move(value))) {}

  explicit operator bool() const noexcept { return static_cast<bool>(mNode); }
  const T* get() const noexcept { return mNode ? &mNode->value : nullptr; }
  const T& operator*() const noexcept { return mNode->value; }
  const T* operator->() const noexcept { return &mNode->value; }

  // Whether other holders or readers hold the same value.
  bool IsShared() const noexcept { return mNode && mNode->GetRefCount() > 1; }
  bool SharesWith(const CopyOnWriteValue& other) const noexcept { return mNode && mNode == other.mNode; }

  // The value for writing, copied first when it is shared; what was read
  // through const before still reads the old value. Not for an empty holder.
  T& Mutable() {
    if (IsShared()) {
      mNode = MakeRef<Node>(mNode->value);
    }
    return mNode->value;
  }

  // The value for a reader that keeps it: it counts as a holder, so it stays
  // as it is whatever this holder does next. Null when empty.
  std::shared_ptr<const T> Share() const {
    if (!mNode) {
      return nullptr;
    }
    const T* value = &mNode->value;
    return std::shared_ptr<const T>(value, Keeper{mNode});
  }

  void reset() noexcept { mNode = nullptr; }
  void swap(CopyOnWriteValue& other) noexcept { mNode.Swap(other.mNode); }

private:
  struct Node : ObjectImpl {
    explicit Node(const T& v) : value(v) {}
    explicit Node(T&& v) : value(std::move(v)) {}
    T value;
  };
  // Lets go of the value when the last reader of a Share() does.
  struct Keeper {
    Ref<Node> node;
    void operator()(const T*) noexcept { node = nullptr; }
  };

  Ref<Node> mNode;  // null when empty
};

}  // namespace Http
}  // namespace Ombrix
