// Boxed<T>: an optional value kept out of line, so an empty one costs a
// single pointer. Records hold their large, rarely set members this way; a
// configuration holds hundreds of thousands of routes, and most of them would
// otherwise carry kilobytes of empty space.
//
// It reads like std::optional: has_value, operator bool, *, ->, value(),
// value_or, emplace, reset, assignment from a value, an optional or nullopt,
// and == / != against another box, an optional, a value or nullopt. Copies
// are deep and equality is by value. Unlike std::optional, a moved-from box is
// empty.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace Ombrix {
namespace Http {

template <class T>
class Boxed {
  // A value (or what converts to one) rather than a box, an optional or a tag.
  template <class U>
  static constexpr bool kIsValueArgument =
      !std::is_same_v<std::decay_t<U>, Boxed> && !std::is_same_v<std::decay_t<U>, std::optional<T>> &&
      !std::is_same_v<std::decay_t<U>, std::nullopt_t> && !std::is_same_v<std::decay_t<U>, std::in_place_t>;

public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}

  template <class U = T, std::enable_if_t<kIsValueArgument<U> && std::is_constructible_v<T, U&&>, int> = 0>
  Boxed(U&& value) : mValue(std::make_unique<T>(std::forward<U>(value))) {}

  template <class... Args>
  explicit Boxed(std::in_place_t, Args&&... args) : mValue(std::make_unique<T>(std::forward<Args>(args)...)) {}

  Boxed(const std::optional<T>& value) : mValue(value ? std::make_unique<T>(*value) : nullptr) {}
  Boxed(std::optional<T>&& value) : mValue(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}

  Boxed(const Boxed& other) : mValue(other.mValue ? std::make_unique<T>(*other.mValue) : nullptr) {}
  Boxed(Boxed&& other) noexcept = default;

  Boxed& operator=(const Boxed& other) {
    if (this != &other) {
      AssignFrom(other.mValue.get());
    }
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept = default;

  Boxed& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  Boxed& operator=(const std::optional<T>& value) {
    AssignFrom(value ? &*value : nullptr);
    return *this;
  }
  Boxed& operator=(std::optional<T>&& value) {
    if (!value) {
      reset();
    } else if (mValue) {
      *mValue = std::move(*value);
    } else {
      mValue = std::make_unique<T>(std::move(*value));
    }
    return *this;
  }
  template <class U = T,
            std::enable_if_t<kIsValueArgument<U> && std::is_constructible_v<T, U&&> && std::is_assignable_v<T&, U&&>,
                             int> = 0>
  Boxed& operator=(U&& value) {
    if (mValue) {
      *mValue = std::forward<U>(value);
    } else {
      mValue = std::make_unique<T>(std::forward<U>(value));
    }
    return *this;
  }

  // Builds the new value before the old one goes, so args may refer to it.
  template <class... Args>
  T& emplace(Args&&... args) {
    mValue = std::make_unique<T>(std::forward<Args>(args)...);
    return *mValue;
  }
  void reset() noexcept { mValue.reset(); }
  void swap(Boxed& other) noexcept { mValue.swap(other.mValue); }

  bool has_value() const noexcept { return mValue != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  // Like std::optional, * and -> on an empty box are undefined; value() throws.
  T& operator*() & { return *mValue; }
  const T& operator*() const& { return *mValue; }
  T&& operator*() && { return std::move(*mValue); }
  T* operator->() { return mValue.get(); }
  const T* operator->() const { return mValue.get(); }

  T& value() & { return *Checked(); }
  const T& value() const& { return *Checked(); }
  T&& value() && { return std::move(*Checked()); }

  template <class U>
  T value_or(U&& fallback) const& {
    return mValue ? *mValue : static_cast<T>(std::forward<U>(fallback));
  }

  friend bool operator==(const Boxed& a, const Boxed& b) { return Equal(a.mValue.get(), b.mValue.get()); }
  friend bool operator!=(const Boxed& a, const Boxed& b) { return !(a == b); }
  friend bool operator==(const Boxed& a, const std::optional<T>& b) { return Equal(a.mValue.get(), b ? &*b : nullptr); }
  friend bool operator==(const std::optional<T>& a, const Boxed& b) { return b == a; }
  friend bool operator!=(const Boxed& a, const std::optional<T>& b) { return !(a == b); }
  friend bool operator!=(const std::optional<T>& a, const Boxed& b) { return !(b == a); }
  friend bool operator==(const Boxed& a, const T& b) { return a.mValue && *a.mValue == b; }
  friend bool operator==(const T& a, const Boxed& b) { return b == a; }
  friend bool operator!=(const Boxed& a, const T& b) { return !(a == b); }
  friend bool operator!=(const T& a, const Boxed& b) { return !(b == a); }
  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a; }
  friend bool operator==(std::nullopt_t, const Boxed& b) noexcept { return !b; }
  friend bool operator!=(const Boxed& a, std::nullopt_t) noexcept { return a.has_value(); }
  friend bool operator!=(std::nullopt_t, const Boxed& b) noexcept { return b.has_value(); }

private:
  void AssignFrom(const T* source) {
    if (source == nullptr) {
      reset();
    } else if (mValue) {
      *mValue = *source;
    } else {
      mValue = std::make_unique<T>(*source);
    }
  }

  T* Checked() const {
    if (!mValue) {
      throw std::bad_optional_access();
    }
    return mValue.get();
  }

  static bool Equal(const T* a, const T* b) {
    if (a == nullptr || b == nullptr) {
      return a == b;
    }
    return *a == *b;
  }

  std::unique_ptr<T> mValue;
};

template <class T>
void swap(Boxed<T>& a, Boxed<T>& b) noexcept {
  a.swap(b);
}

static_assert(sizeof(Boxed<std::optional<int>>) == sizeof(void*), "an empty box must cost one pointer");

}  // namespace Http
}  // namespace Ombrix
