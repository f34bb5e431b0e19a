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
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/arg.h"
#include "database/connect_failures.h"
#include "database/dsn.h"
#include "database/socket_bridge.h"
#include "database/statement.h"
#include "shared/context.h"
#include "shared/error.h"

namespace tarvelin::database {

class Connection;

// Whether a statement's text is worth keeping prepared on its connection.
// Only for statements whose plan the server picks as well on every run:
// MariaDB has been seen to re-run a kept COUNT over a big partner with a
// plan many times slower than a fresh prepare's.
enum class Reuse { kPrepareEachTime, kKeepPrepared };

// The event loop an executor runs on, to tell loops apart.
const void* EventLoopOf(const boost::asio::any_io_executor& ex);

class Connection {
 public:
  // Statements kept prepared per connection: enough for every shape of
  // filter a busy partner page sends, far below the server's
  // max_prepared_stmt_count for a full pool.
  static constexpr size_t kKeptStatements = 16;

  // Resolves the host, connects, logs in and runs "SET NAMES" for the first
  // charset the server accepts. `timeout` bounds the whole opening; a null
  // ctx means no request can cancel it. `ex` is the event loop that will
  // watch the connection's socket; the caller runs on it. A failure is
  // kUnavailable when the server closed before its greeting (another try
  // is worth it), kUnreachable when no address took the connection; its
  // text names the address and the settings to look at (connect_error.h).
  // Every failure but a cancellation is counted in `failures`, if given.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> Open(
      boost::asio::any_io_executor ex, const ConnectParams& params, Context* ctx,
      Clock::duration timeout, ConnectFailures* failures = nullptr);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  boost::asio::awaitable<Status> Ping(boost::asio::any_io_executor strand, Clock::duration timeout);

  // Prepares sql on the server, binds args in placeholder order, executes
  // it and hands each row to reader. With Reuse::kKeepPrepared this
  // connection's statement of the same text is reused, and one that ran
  // well is kept for the next use, up to kKeptStatements, least recently
  // used out first; every other statement is closed after use. A failure
  // is kUnavailable when nothing reached the server, and a cancellation's
  // own kind when the request gave up; the connection is then broken() and
  // the server may still be running the statement.
  boost::asio::awaitable<Status> Query(Context& ctx, std::string_view sql,
                                       std::span<const Arg> args, RowReader& reader, Reuse keep);

  // Whether sql could run now: prepares it on the server and closes it
  // unrun, within `timeout`. The prepare finds a missing table or column and
  // a login without SELECT on them; it takes no lock that LOCK TABLES ...
  // WRITE holds, where running the statement would wait for the table. A
  // prepare that waited out lock_wait_timeout for a table's metadata (a
  // schema change queued behind long statements) counts as able: the table
  // is there, and reports wait for it the same way.
  boost::asio::awaitable<Status> CheckStatement(boost::asio::any_io_executor strand,
                                                std::string_view sql, Clock::duration timeout);

  // Runs a statement without a result over the text protocol ("KILL
  // CONNECTION", a session setting).
  boost::asio::awaitable<Status> Execute(boost::asio::any_io_executor strand, std::string_view sql,
                                         Clock::duration timeout);

  // True when the socket shows the server has closed its side or a failure is
  // pending, without blocking. Used on idle connections before reuse.
  bool PeerClosed() const { return bridge_.PeerClosed(); }

  bool broken() const { return bridge_.broken(); }
  unsigned long thread_id() const { return thread_id_; }
  // The client library's packet buffer, which grows to the largest packet
  // sent or read on the connection (a statement binding a long text many
  // times) and never shrinks.
  size_t packet_buffer_bytes() const { return mysql_->net.max_packet; }
  Clock::time_point created_at() const { return created_at_; }
  Clock::time_point returned_at() const { return returned_at_; }
  void set_returned_at(Clock::time_point t) { returned_at_ = t; }
  // The event loop that watches this connection's socket: a caller on that
  // loop waits on it without waking another thread.
  const void* loop() const { return loop_; }
  // Moves the socket's watch to the event loop of `ex`, between statements.
  // False, with the connection where it was, when that loop cannot take it.
  bool MoveTo(boost::asio::any_io_executor ex);

 private:
  Connection(boost::asio::any_io_executor ex, MYSQL* mysql);

  // The addresses to try for params.address: the address itself, or what a
  // lookup of the name returns.
  static boost::asio::awaitable<Result<boost::asio::ip::tcp::resolver::results_type>> Resolve(
      boost::asio::any_io_executor ex, const ConnectParams& params, Context* ctx);
  // Connects and logs in to one address. A refused or unreachable address,
  // worth trying the next one, fails as kUnreachable. `timeout` is the
  // deadline of `bounds`, which the TLS handshake needs in the library's
  // terms too (tls_options.h).
  boost::asio::awaitable<Status> Connect(const std::string& ip, unsigned port,
                                         const ConnectParams& params, CallBounds& bounds,
                                         Clock::duration timeout);
  // Why the opening failed, from the library's error after a failed login.
  Error ConnectFailed(const std::string& ip, unsigned port, const DbTls& tls);
  // Runs "SET NAMES" for the first of charsets the server accepts.
  boost::asio::awaitable<Status> SetNames(const std::vector<std::string>& charsets,
                                          CallBounds& bounds);
  // Runs sql over the text protocol; rc is the library's result.
  boost::asio::awaitable<Wake> RealQuery(std::string_view sql, int& rc, CallBounds& bounds);

  // Prepare (unless `prepared`), bind, execute and read one statement.
  boost::asio::awaitable<Status> RunStatement(MYSQL_STMT* stmt, bool prepared, std::string_view sql,
                                              std::span<const Arg> args, RowReader& reader,
                                              CallBounds& bounds);
  // Takes this connection's kept statement of that text out of the list,
  // or returns null.
  MYSQL_STMT* TakeKept(std::string_view sql);
  // Keeps a statement that ran well for its next use.
  boost::asio::awaitable<void> Keep(std::string_view sql, MYSQL_STMT* stmt);
  // Keeps or closes a statement once it has run, and passes `out` on.
  boost::asio::awaitable<Status> EndStatement(MYSQL_STMT* stmt, std::string_view sql, Status out,
                                              Reuse keep);
  boost::asio::awaitable<Status> Prepare(MYSQL_STMT* stmt, std::string_view sql,
                                         CallBounds& bounds);
  boost::asio::awaitable<Status> ExecuteStatement(MYSQL_STMT* stmt, CallBounds& bounds);
  // Stores the result in client memory and hands its rows to reader.
  boost::asio::awaitable<Status> Fetch(MYSQL_STMT* stmt, RowReader& reader, CallBounds& bounds);
  // Closes the statement on the server, or only frees it on a broken connection.
  boost::asio::awaitable<void> CloseStatement(MYSQL_STMT* stmt);
  // The statement's error and its kind; a network error breaks the
  // connection.
  Error FailedStatement(MYSQL_STMT* stmt);

  struct KeptStatement {
    std::string sql;
    MYSQL_STMT* stmt;
  };

  MYSQL* mysql_;
  std::vector<KeptStatement> kept_;  // least recently used first
  // The text of the statement last taken from kept_, for Keep to put back
  // without copying it again.
  std::string taken_sql_;
  // Set once the server refused to prepare another statement: from then on
  // this connection closes every statement after use.
  bool keep_none_ = false;
  SocketBridge bridge_;
  unsigned long thread_id_ = 0;
  const void* loop_;
  Clock::time_point created_at_;
  Clock::time_point returned_at_;
};

}  // namespace tarvelin::database
