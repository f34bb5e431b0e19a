#pragma once
// Failures travel as values, never as exceptions. An Error is a text; a layer
// that passes one up puts its own context in front (Wrap), so the caller sees
// e.g. "count cases: Error 1146 (42S02): Table ... doesn't exist".

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvelin {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // Returns a new error whose text is prefix followed by this error's text.
  Error Wrap(std::string_view prefix) const {
    std::string t;
    t.reserve(prefix.size() + text_.size());
    t.append(prefix).append(text_);
    return Error(std::move(t));
  }

 private:
  std::string text_;
};

// Either a value or an Error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The outcome of an operation that yields nothing but may fail.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_{std::string()};
  bool failed_ = false;
};

}  // namespace tarvelin
