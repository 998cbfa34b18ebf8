#pragma once
// A value or the reason there is none: what a parser or a database read returns instead of
// throwing. Shaped as C++23's std::expected (has_value, *, ->, error, value_or), so that the
// standard one can replace it once the tree moves to C++23.
#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumaret {

template <class E>
struct Unexpected {
  // Spelled out: clang 14 (the fuzz build) cannot make an aggregate from parentheses.
  explicit Unexpected(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E = std::string>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  requires std::is_constructible_v<E, G> Expected(Unexpected<G> failure)
      : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& operator*() & { return get(); }
  const T& operator*() const& { return get(); }
  T&& operator*() && { return std::move(get()); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

  const E& error() const {
    assert(!has_value());
    return std::get<1>(state_);
  }
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? get() : static_cast<T>(std::forward<U>(fallback));
  }

  // Equal to a plain value when it holds one that compares equal.
  template <class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Expected>) friend bool operator==(const Expected& x,
                                                                                     const U& value) {
    return x.has_value() && *x == value;
  }

 private:
  T& get() {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& get() const {
    assert(has_value());
    return std::get<0>(state_);
  }

  std::variant<T, E> state_;
};

// Done, or the reason it could not be.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  requires std::is_constructible_v<E, G> Expected(Unexpected<G> failure) : error_(std::move(failure.error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const E& error() const {
    assert(!has_value());
    return *error_;
  }

 private:
  std::optional<E> error_;
};

}  // namespace lumaret
