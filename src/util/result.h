// Result<T, E>: a value or a failure, the way every module reports errors. Failures are
// values (usually the message text); nothing throws across a module edge.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qv {

template <class E>
struct Failure {
  E error;
};

// Makes a failure of any Result whose error type E is constructible from the argument.
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}
inline Failure<std::string> fail(const char* e) { return {std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// A failure whose kind a caller acts on (an HTTP status, a retry) beside the text it shows, so
// no caller has to read the kind back out of the text.
template <class Code>
struct CodedError {
  Code code;
  std::string text;
};

// A Result without a value: success, or a failure.
struct Unit {};
template <class E = std::string>
using Status = Result<Unit, E>;
inline Status<> ok() { return Unit{}; }

}  // namespace qv

// Error propagation in one line. QV_TRY(expr) returns expr's failure from the enclosing function;
// QV_TRY_ASSIGN(decl, expr) does the same and otherwise moves the value into `decl`
// (`QV_TRY_ASSIGN(auto text, stmt.column_text(0));`). The failure is re-made with qv::fail, so
// the enclosing Result may have another value type as long as its error type takes this one.
#define QV_TRY_CONCAT_(a, b) a##b
#define QV_TRY_NAME_(line) QV_TRY_CONCAT_(qv_try_result_, line)
#define QV_TRY(expr)                                                  \
  do {                                                                \
    if (auto qv_try_r_ = (expr); !qv_try_r_)                          \
      return ::qv::fail(std::move(qv_try_r_).error());                \
  } while (false)
#define QV_TRY_ASSIGN(decl, expr) QV_TRY_ASSIGN_(QV_TRY_NAME_(__LINE__), decl, expr)
#define QV_TRY_ASSIGN_(tmp, decl, expr)                        \
  auto tmp = (expr);                                           \
  if (!tmp) return ::qv::fail(std::move(tmp).error());         \
  decl = std::move(tmp).value()
