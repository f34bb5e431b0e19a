#pragma once
// The outcome of a database call: success, or an error together with the
// kind of failure it is. Callers decide what to do by the kind (try again,
// name the failing step), never by the text, which goes to the client as is.

#include <string>
#include <utility>

#include "shared/error.h"

namespace tarvelin::database {

class DbStatus {
 public:
  enum class Kind {
    kOk,
    // The statement (or the opening of a connection) failed.
    kStatement,
    // A row could not be read into the caller's form.
    kRow,
    // Reading the rows off the connection failed part way.
    kStream,
    // The connection was found dead before the statement could reach the
    // server, so nothing ran.
    kLostBeforeSend,
    // The server accepted the TCP connection and closed it before greeting.
    kClosedBeforeGreeting,
    // The server refused the statement for a table, column or index that
    // is not (or no longer) there: the schema moved under the statement.
    kSchemaMoved,
  };

  DbStatus() = default;
  DbStatus(Error error, Kind kind = Kind::kStatement)  // NOLINT: implicit by design
      : error_(std::move(error)), kind_(kind) {}

  // A plain status's failure is a statement failure.
  explicit DbStatus(const Status& status)
      : DbStatus(status.ok() ? DbStatus() : DbStatus(status.error())) {}

  bool ok() const { return kind_ == Kind::kOk; }
  explicit operator bool() const { return ok(); }
  Kind kind() const { return kind_; }
  const Error& error() const { return error_; }

  // Nothing reached the server: the call may be tried again elsewhere.
  bool IsRetryable() const {
    return kind_ == Kind::kLostBeforeSend || kind_ == Kind::kClosedBeforeGreeting;
  }
  bool IsRowError() const { return kind_ == Kind::kRow; }
  bool IsStreamError() const { return kind_ == Kind::kStream; }
  bool IsSchemaMoved() const { return kind_ == Kind::kSchemaMoved; }

  Status ToStatus() const { return ok() ? Status() : Status(error_); }

 private:
  Error error_{std::string()};
  Kind kind_ = Kind::kOk;
};

}  // namespace tarvelin::database
