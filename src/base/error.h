// Errors as values: an Error carries a message and an optional cause, and a
// Result<T> carries either a value or an Error. Nothing is thrown.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velto {

// An Error is either empty (no error) or refers to an immutable record with a
// message, an optional wrapped cause and an optional errno code. Copies share
// the record, so constant errors defined once (`static const Error kX =
// Error::New("...")`) are recognised by identity with Is().
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);
  // "prefix: " + cause's message, with cause kept for Is().
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An error with its own message that wraps cause for Is().
  static Error WithCause(std::string message, const Error& cause);
  // An error for a failed system call: "op: strerror(code)", with the code
  // kept for Errno().
  static Error FromErrno(std::string_view op, int code);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message; empty for no error.
  const std::string& Message() const;
  // The wrapped cause, or an empty Error.
  Error Cause() const;

  // True when this error or any cause in its chain is target (by identity).
  bool Is(const Error& target) const;
  // The first errno code in the chain, or 0.
  int Errno() const;

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    int code = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// A value or an error, shaped like a subset of std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; an empty Error when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velto
