#pragma once
// A prepared statement's two ends on the client side: the arguments bound to
// its placeholders, and the rows of its result handed to a reader.

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/arg.h"
#include "shared/error.h"

namespace tarvelin::database {

// One row of a result, valid only during RowReader::Read.
class Row {
 public:
  virtual ~Row() = default;
  virtual size_t size() const = 0;
  virtual bool IsNull(size_t i) const = 0;
  // The column's name in the result (its alias when it has one).
  virtual std::string_view Name(size_t i) const = 0;
  // An integer column, or a text column holding a decimal integer.
  virtual std::optional<int64_t> Int(size_t i) const = 0;
  virtual std::string_view Text(size_t i) const = 0;
};

// Receives the rows of one statement in the server's order. An error returned
// by Read ends the statement with that error.
class RowReader {
 public:
  virtual ~RowReader() = default;
  virtual std::optional<Error> Read(const Row& row) = 0;
  // Told when the statement has run and its rows start to come in: what
  // fails from then on, a cancellation too, failed while they streamed.
  virtual void RowsComing() {}
};

// The placeholder values of one execution. The client library reads the
// lengths when the statement executes, so this outlives the execution.
class BoundArgs {
 public:
  // Binds args to stmt in placeholder order.
  Status Bind(MYSQL_STMT* stmt, std::span<const Arg> args);

 private:
  std::vector<MYSQL_BIND> params_;
  std::vector<unsigned long> lengths_;
};

// Reads every row of a stored result into reader. No I/O: the rows are in
// client memory already.
Status ReadRows(MYSQL_STMT* stmt, MYSQL_RES* meta, RowReader& reader);

// True for the client library's errors that mean the connection is gone.
bool IsNetworkErrno(unsigned n);

// "Error %d (%s): %s" for a server error, or the client library's own text.
std::string FormatClientError(unsigned errnum, const char* sqlstate, const char* message);
Error StatementError(MYSQL_STMT* stmt);
Error ClientError(MYSQL* mysql);

}  // namespace tarvelin::database
