// A value or an error, returned instead of thrown (g++ 12 has no std::expected).
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace quelt {

// Holds an error on its own, so that it can convert into an Expected with any value type.
template <class E>
struct Unexpected {
  E error;
};

// Wraps an error so that it converts into any Expected<T, E>.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Lets fail("text"), whose G is const char*, build an Expected<T, std::string> by converting the
  // error on construction.
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}
  // Only offered when T and E differ; when they are the same type, an error must go through fail
  // so that it is not taken for a value.
  Expected(E error) requires(!std::is_same_v<T, E>) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Wrong-side access trips the assert; with NDEBUG it reaches std::get, which throws
  // std::bad_variant_access.
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  // The rvalue overloads move the contents out, as in std::move(result).error().
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace quelt
