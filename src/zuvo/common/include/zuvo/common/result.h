#pragma once
// Result<T, E>: a value or an error, never both. Every fallible operation in the engine and the
// core returns one; exceptions do not cross library boundaries.
//
//   Result<int, ZuvoError> r = parse(...);
//   if (!r) return r.error();
//   use(*r);
//
// An error converts implicitly into any Result with the same error type, so `return error;`
// works in every function of a layer. `Result<void, E>` carries only success or the error.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace zuvo {

// Marks a value as the error alternative when T and E could be confused.
template <typename E>
struct Unexpected {
  E error;
};
template <typename E>
Unexpected<std::decay_t<E>> make_unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, E>>>
  Result(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(const E& error) : storage_(std::in_place_index<1>, error) {}
  Result(E&& error) : storage_(std::in_place_index<1>, std::move(error)) {}
  template <typename G>
  Result(Unexpected<G> u) : storage_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return storage_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(storage_); }
  const T& value() const& { assert(has_value()); return std::get<0>(storage_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(storage_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(storage_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(storage_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(storage_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> storage_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(const E& error) : error_(error), failed_(true) {}
  Result(E&& error) : error_(std::move(error)), failed_(true) {}
  template <typename G>
  Result(Unexpected<G> u) : error_(std::move(u.error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace zuvo

// Propagates the error of an expression yielding a Result; otherwise evaluates to nothing.
#define ZUVO_TRY(expr)                                   \
  do {                                                   \
    auto&& zuvo_try_result_ = (expr);                    \
    if (!zuvo_try_result_) return zuvo_try_result_.error(); \
  } while (0)

#define ZUVO_CONCAT_INNER(a, b) a##b
#define ZUVO_CONCAT(a, b) ZUVO_CONCAT_INNER(a, b)

// ZUVO_ASSIGN_OR_RETURN(auto x, expr): binds the value of expr to x or returns its error.
#define ZUVO_ASSIGN_OR_RETURN(lhs, expr)                                   \
  auto&& ZUVO_CONCAT(zuvo_aor_, __LINE__) = (expr);                        \
  if (!ZUVO_CONCAT(zuvo_aor_, __LINE__))                                   \
    return std::move(ZUVO_CONCAT(zuvo_aor_, __LINE__)).error();            \
  lhs = std::move(ZUVO_CONCAT(zuvo_aor_, __LINE__)).value()
