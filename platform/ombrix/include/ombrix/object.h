// Reference-counted objects and the one-pointer reference that holds them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace Ombrix {

// Base of every long-lived object. A new object starts with no reference; the
// first Ref takes one, and the last DecRef destroys it.
class ObjectImpl {
public:
  ObjectImpl() = default;
  ObjectImpl(const ObjectImpl&) = delete;
  ObjectImpl& operator=(const ObjectImpl&) = delete;

  void IncRef() const noexcept { mRefCount.fetch_add(1, std::memory_order_relaxed); }
  void DecRef() const noexcept {
    if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }
  uint32_t GetRefCount() const noexcept { return mRefCount.load(std::memory_order_acquire); }

protected:
  virtual ~ObjectImpl() = default;

private:
  mutable std::atomic<uint32_t> mRefCount{0};
};

// Holds one reference to an ObjectImpl (or a subclass).
template <class T>
class Ref {
public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  explicit Ref(T* object) noexcept : mObject(object) { Acquire(); }
  Ref(const Ref& other) noexcept : mObject(other.mObject) { Acquire(); }
  Ref(Ref&& other) noexcept : mObject(std::exchange(other.mObject, nullptr)) {}
  template <class U>
  Ref(const Ref<U>& other) noexcept : mObject(other.Get()) { Acquire(); }
  ~Ref() { Release(); }

  Ref& operator=(const Ref& other) noexcept {
    Ref(other).Swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).Swap(*this);
    return *this;
  }
  Ref& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  void Reset(T* object = nullptr) noexcept { Ref(object).Swap(*this); }
  void Swap(Ref& other) noexcept { std::swap(mObject, other.mObject); }

  T* Get() const noexcept { return mObject; }
  T* operator->() const noexcept { return mObject; }
  T& operator*() const noexcept { return *mObject; }
  explicit operator bool() const noexcept { return mObject != nullptr; }

  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.mObject == b.mObject; }
  friend bool operator!=(const Ref& a, const Ref& b) noexcept { return a.mObject != b.mObject; }

private:
  void Acquire() const noexcept {
    if (mObject != nullptr) {
      mObject->IncRef();
    }
  }
  void Release() noexcept {
    if (mObject != nullptr) {
      std::exchange(mObject, nullptr)->DecRef();
    }
  }

  T* mObject = nullptr;
};

// Creates an object and returns the first reference to it.
template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

namespace System {

// An object with its own lock, for the callers that serialise on the object.
class LockableObjectImpl : public ObjectImpl {
public:
  void Lock() const { mMutex.lock(); }
  void Unlock() const { mMutex.unlock(); }

  // BasicLockable, so std::lock_guard works on the object itself.
  void lock() const { Lock(); }
  void unlock() const { Unlock(); }

private:
  mutable std::mutex mMutex;
};

}  // namespace System
}  // namespace Ombrix
