#pragma once
// One MariaDB connection driven by Connector/C's non-blocking API from the
// Asio event loop: every call that would wait on the socket suspends the
// calling coroutine instead of blocking a thread.
//
// A Connection is used by one coroutine at a time (the pool hands it out).
// A call that fails on the network, or is cancelled half way, leaves the
// connection broken(); the pool then closes it instead of reusing it.

#include <mysql.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/arg.h"
#include "database/dsn.h"
#include "shared/context.h"
#include "shared/error.h"

namespace tarvelin::database {

using Clock = std::chrono::steady_clock;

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
};

// How one statement ended. `phase` tells where a failure arose, so callers
// can name it; `dead_before_send` marks a failure that happened before the
// server could have run anything, so the statement may be tried again on
// another connection.
struct QueryOutcome {
  enum class Phase { kStatement, kRow, kStream };
  Status status;
  Phase phase = Phase::kStatement;
  bool dead_before_send = false;
};

class Connection;

// The result of opening a connection. `closed_before_greeting` marks a server
// that accepted the TCP connection and closed it before greeting, which is
// worth another try.
struct Opened {
  std::unique_ptr<Connection> conn;
  std::optional<Error> error;
  bool closed_before_greeting = false;
};

class Connection {
 public:
  // Resolves the host, connects, logs in and runs "SET NAMES" for the first
  // charset the server accepts. `timeout` bounds the whole opening; a null
  // ctx means no request can cancel it.
  // `ex` is the event loop, `strand` the caller's strand.
  static boost::asio::awaitable<Opened> Open(
      boost::asio::any_io_executor ex, boost::asio::any_io_executor strand,
      const ConnectParams& params, Context* ctx, Clock::duration timeout);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  boost::asio::awaitable<Status> Ping(boost::asio::any_io_executor strand,
                                      Clock::duration timeout);

  // Prepares sql on the server, binds args in placeholder order, executes it,
  // hands each row to reader and closes the statement, on every path.
  boost::asio::awaitable<QueryOutcome> Query(Context& ctx, std::string_view sql,
                                             std::span<const Arg> args,
                                             RowReader& reader);

  // Runs a statement without a result over the text protocol (used for
  // "KILL CONNECTION" only).
  boost::asio::awaitable<Status> Execute(boost::asio::any_io_executor strand,
                                         std::string_view sql,
                                         Clock::duration timeout);

  // True when the socket shows the server has closed its side or a failure is
  // pending, without blocking. Used on idle connections before reuse.
  bool PeerClosed() const;

  bool broken() const { return broken_; }
  // True when the last call was abandoned while the server may still be
  // running a statement for it.
  bool abandoned_mid_statement() const { return abandoned_mid_statement_; }
  unsigned long thread_id() const { return thread_id_; }
  Clock::time_point created_at() const { return created_at_; }
  Clock::time_point returned_at() const { return returned_at_; }
  void set_returned_at(Clock::time_point t) { returned_at_ = t; }

 private:
  class Waiter;
  enum class Wake { kReady, kCanceled, kTimedOut, kFailed };

  Connection(boost::asio::any_io_executor ex, MYSQL* mysql);

  // Waits for what the client library asked for in `status`, and returns the
  // events that occurred for the matching _cont call.
  boost::asio::awaitable<std::pair<Wake, int>> WaitFor(int status,
                                                       Waiter& waiter);
  // Drives a started call: `cont(events)` calls the matching _cont function.
  template <class Cont>
  boost::asio::awaitable<Wake> Drive(int status, Cont cont, Waiter& waiter);
  // Makes the socket fail every read and write, then runs the suspended call
  // to its end so the client library is left in a state it can close.
  template <class Cont>
  void Abandon(int status, Cont cont);
  // Follows the client library's socket; false when it cannot be watched.
  bool SyncDescriptor();
  // Ends both directions of the socket, so pending reads and writes fail.
  void Shutdown();
  // Prepare, bind, execute and read one statement; Query closes it after.
  boost::asio::awaitable<QueryOutcome> RunStatement(MYSQL_STMT* stmt,
                                                    std::string_view sql,
                                                    std::span<const Arg> args,
                                                    RowReader& reader, Waiter& waiter,
                                                    bool& statement_sent);

  Error ClientError() const;
  Error StatementError(MYSQL_STMT* stmt) const;
  static Error WakeError(Wake w, const Context* ctx);

  boost::asio::any_io_executor ex_;
  MYSQL* mysql_;
  boost::asio::posix::stream_descriptor socket_;
  int fd_ = -1;  // socket_'s descriptor: a duplicate of the library's, ours
  int library_fd_ = -1;  // the client library's descriptor, as last seen
  bool broken_ = false;
  bool abandoned_mid_statement_ = false;
  unsigned long thread_id_ = 0;
  Clock::time_point created_at_;
  Clock::time_point returned_at_;
};

// "Error %d (%s): %s" for a server error, or the client library's own text.
std::string FormatClientError(unsigned errnum, const char* sqlstate,
                              const char* message);

}  // namespace tarvelin::database
