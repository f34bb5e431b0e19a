#pragma once
// Failures travel as values, never as exceptions. An Error has a kind, which
// callers act on (try again, stop, name the failing step), and a text, which
// goes to the client or the log as is and is never parsed. A layer that
// passes one up puts its own context in front (Wrap) and keeps the kind, so
// the caller sees e.g. "count cases: Error 1146 (42S02): Table ... doesn't
// exist" and still knows the server refused the statement.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvelin {

class Error {
 public:
  enum class Kind {
    // The caller's input or settings are not acceptable.
    kInvalidArgument,
    // The request's client went away.
    kCanceled,
    // The request's answer could no longer be written in time.
    kDeadline,
    // A database connection failed before anything reached the server, so
    // nothing ran: another connection may try again.
    kUnavailable,
    // The database's address refused the connection or could not be
    // reached: the next address may be tried.
    kUnreachable,
    // The server refused or failed the login or the statement.
    kDatabase,
    // The server refused a statement for a table, column or index that is
    // not (or no longer) there: the schema moved under the statement.
    kSchemaMoved,
    // The rows of a statement failed part way while they streamed in.
    kStream,
    // A row could not be read into the caller's form.
    kRow,
    // Anything else: a fault of the process itself.
    kInternal,
  };

  explicit Error(std::string text, Kind kind = Kind::kInternal)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }

  bool IsInvalidArgument() const { return kind_ == Kind::kInvalidArgument; }
  // The request gave up: its client went away or its time ran out.
  bool IsCanceled() const { return kind_ == Kind::kCanceled || kind_ == Kind::kDeadline; }
  bool IsDeadline() const { return kind_ == Kind::kDeadline; }
  bool IsUnavailable() const { return kind_ == Kind::kUnavailable; }
  bool IsUnreachable() const { return kind_ == Kind::kUnreachable; }
  bool IsDatabase() const { return kind_ == Kind::kDatabase; }
  bool IsSchemaMoved() const { return kind_ == Kind::kSchemaMoved; }
  bool IsStream() const { return kind_ == Kind::kStream; }
  bool IsRow() const { return kind_ == Kind::kRow; }

  // Returns an error of the same kind whose text is prefix followed by this
  // error's text.
  Error Wrap(std::string_view prefix) const {
    std::string t;
    t.reserve(prefix.size() + text_.size());
    t.append(prefix).append(text_);
    return Error(std::move(t), kind_);
  }

  // The same text as another kind: for a layer that knows better what a
  // failure below it means.
  Error As(Kind kind) const { return Error(text_, kind); }

 private:
  std::string text_;
  Kind kind_;
};

// Either a value or an Error. Asking an error for its value is a fault of
// the caller: the process stops there instead of reading a value that is
// not there (nothing is thrown).
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return *Checked(std::get_if<0>(&v_)); }
  const T& value() const& { return *Checked(std::get_if<0>(&v_)); }
  T&& value() && { return std::move(*Checked(std::get_if<0>(&v_))); }
  const Error& error() const { return *Checked(std::get_if<1>(&v_)); }

 private:
  template <class P>
  static P* Checked(P* p) {
    if (p == nullptr) std::abort();
    return p;
  }

  std::variant<T, Error> v_;
};

// The outcome of an operation that yields nothing but may fail.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // An ok status's error is an empty text of no use to anyone.
  const Error& error() const {
    static const Error kNone{std::string()};
    return error_ ? *error_ : kNone;
  }
  // True when this failed with an error of that kind.
  bool Is(Error::Kind kind) const { return error_ && error_->kind() == kind; }

 private:
  std::optional<Error> error_;
};

}  // namespace tarvelin
