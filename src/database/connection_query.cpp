// The statements of one connection: prepare, bind, execute and fetch over
// the non-blocking API, the statements it keeps prepared between uses, and
// the readiness check's prepare without a run.

#include <mysqld_error.h>

#include "database/connection.h"

namespace tarvelin::database {

namespace asio = boost::asio;

Error Connection::FailedStatement(MYSQL_STMT* stmt) {
  const unsigned err = mysql_stmt_errno(stmt);
  if (IsNetworkErrno(err)) bridge_.MarkBroken();
  // What a statement meets when the table changed under it (an index it
  // names renamed, dropped or IGNORED; a column or the table gone), and a
  // statement worded for the table as it is now may not.
  const bool schema = err == ER_KEY_DOES_NOT_EXISTS || err == ER_NO_SUCH_TABLE ||
                      err == ER_BAD_FIELD_ERROR || err == ER_NEED_REPREPARE;
  return schema ? StatementError(stmt).As(Error::Kind::kSchemaMoved) : StatementError(stmt);
}

asio::awaitable<Status> Connection::Prepare(MYSQL_STMT* stmt, std::string_view sql,
                                            CallBounds& bounds) {
  my_bool update_max = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  int rc = 0;
  const int status = mysql_stmt_prepare_start(&rc, stmt, sql.data(), sql.size());
  const Wake w = co_await bridge_.Drive(
      status, [&](int ev) { return mysql_stmt_prepare_cont(&rc, stmt, ev); }, bounds);
  if (w != Wake::kReady) co_return WakeError(w, bounds.ctx());
  if (rc == 0) co_return Status();
  // The prepare carries no effect of its own, so a connection found dead
  // here can be swapped for another without running anything twice.
  const bool lost = IsNetworkErrno(mysql_stmt_errno(stmt));
  const Error failed = FailedStatement(stmt);
  if (lost) co_return failed.As(Error::Kind::kUnavailable);
  co_return failed;
}

asio::awaitable<Status> Connection::ExecuteStatement(MYSQL_STMT* stmt, CallBounds& bounds) {
  int rc = 0;
  const int status = mysql_stmt_execute_start(&rc, stmt);
  const Wake w = co_await bridge_.Drive(
      status, [&](int ev) { return mysql_stmt_execute_cont(&rc, stmt, ev); }, bounds);
  if (w != Wake::kReady) co_return WakeError(w, bounds.ctx());
  if (rc != 0) co_return FailedStatement(stmt);
  co_return Status();
}

asio::awaitable<Status> Connection::Fetch(MYSQL_STMT* stmt, RowReader& reader, CallBounds& bounds) {
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) co_return Status();
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta_guard(meta, &mysql_free_result);
  reader.RowsComing();
  int rc = 0;
  const int status = mysql_stmt_store_result_start(&rc, stmt);
  const Wake w = co_await bridge_.Drive(
      status, [&](int ev) { return mysql_stmt_store_result_cont(&rc, stmt, ev); }, bounds);
  if (w == Wake::kCanceled) co_return WakeError(w, bounds.ctx());
  if (w != Wake::kReady) co_return WakeError(w, bounds.ctx()).As(Error::Kind::kStream);
  if (rc != 0) co_return FailedStatement(stmt);
  // All rows are in client memory now: reading them does no I/O.
  co_return ReadRows(stmt, meta, reader);
}

asio::awaitable<Status> Connection::RunStatement(MYSQL_STMT* stmt, bool prepared,
                                                 std::string_view sql, std::span<const Arg> args,
                                                 RowReader& reader, CallBounds& bounds) {
  Status s;
  if (!prepared) s = co_await Prepare(stmt, sql, bounds);
  if (!s.ok()) co_return s;
  BoundArgs bound;
  s = bound.Bind(stmt, args);
  if (!s.ok()) co_return s;
  s = co_await ExecuteStatement(stmt, bounds);
  if (!s.ok()) co_return s;
  co_return co_await Fetch(stmt, reader, bounds);
}

asio::awaitable<void> Connection::CloseStatement(MYSQL_STMT* stmt) {
  if (bridge_.broken()) {
    // Nothing more can travel on this connection; free the handle only.
    bridge_.Shutdown();
    mysql_stmt_close(stmt);
    co_return;
  }
  my_bool close_rc = 0;
  CallBounds bounds(nullptr);
  const int status = mysql_stmt_close_start(&close_rc, stmt);
  const Wake w = co_await bridge_.Drive(
      status, [&](int ev) { return mysql_stmt_close_cont(&close_rc, stmt, ev); }, bounds);
  if (w != Wake::kReady) bridge_.MarkBroken();
}

MYSQL_STMT* Connection::TakeKept(std::string_view sql) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->sql == sql) {
      MYSQL_STMT* stmt = it->stmt;
      taken_sql_ = std::move(it->sql);
      kept_.erase(it);
      return stmt;
    }
  }
  return nullptr;
}

asio::awaitable<void> Connection::Keep(std::string_view sql, MYSQL_STMT* stmt) {
  // The rows are in client memory and read: freeing them needs no I/O.
  mysql_stmt_free_result(stmt);
  if (taken_sql_ == sql) {
    kept_.push_back(KeptStatement{std::move(taken_sql_), stmt});
  } else {
    kept_.push_back(KeptStatement{std::string(sql), stmt});
  }
  if (kept_.size() > kKeptStatements) {
    MYSQL_STMT* oldest = kept_.front().stmt;
    kept_.erase(kept_.begin());
    co_await CloseStatement(oldest);
  }
}

asio::awaitable<Status> Connection::Query(Context& ctx, std::string_view sql,
                                          std::span<const Arg> args, RowReader& reader,
                                          Reuse keep) {
  CallBounds bounds(&ctx);
  MYSQL_STMT* stmt = keep == Reuse::kKeepPrepared ? TakeKept(sql) : nullptr;
  Status out;
  if (stmt != nullptr) {
    out = co_await RunStatement(stmt, true, sql, args, reader, bounds);
    const unsigned err = mysql_stmt_errno(stmt);
    if (out.Is(Error::Kind::kDatabase) && IsNetworkErrno(err)) {
      // A kept statement's first step on the wire is its execution, where a
      // prepared one would have found the connection dead in its prepare.
      // Every statement here only reads, so another connection may run it.
      out = out.error().As(Error::Kind::kUnavailable);
    }
    // Anything but a server that forgot the statement (or must prepare it
    // anew after a change to the table) ends here.
    if (out.ok() || bridge_.broken() || out.error().IsCanceled() ||
        (err != ER_UNKNOWN_STMT_HANDLER && err != ER_NEED_REPREPARE)) {
      co_return co_await EndStatement(stmt, sql, std::move(out), keep);
    }
    co_await CloseStatement(stmt);
  }
  stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) co_return Error("out of memory");
  out = co_await RunStatement(stmt, false, sql, args, reader, bounds);
  if (!out.ok() && mysql_stmt_errno(stmt) == ER_MAX_PREPARED_STMT_COUNT_REACHED) {
    // The server holds as many statements as it allows: keep none from now
    // on, and give back this connection's to try once more.
    keep_none_ = true;
  }
  if (keep_none_ && !kept_.empty() && !out.ok() && !bridge_.broken() && !out.error().IsCanceled()) {
    for (KeptStatement& k : kept_) co_await CloseStatement(k.stmt);
    kept_.clear();
    co_await CloseStatement(stmt);
    stmt = mysql_stmt_init(mysql_);
    if (stmt == nullptr) co_return Error("out of memory");
    out = co_await RunStatement(stmt, false, sql, args, reader, bounds);
  }
  co_return co_await EndStatement(stmt, sql, std::move(out), keep);
}

asio::awaitable<Status> Connection::EndStatement(MYSQL_STMT* stmt, std::string_view sql, Status out,
                                                 Reuse keep) {
  if (keep == Reuse::kKeepPrepared && out.ok() && !bridge_.broken() && !keep_none_) {
    co_await Keep(sql, stmt);
  } else {
    co_await CloseStatement(stmt);
  }
  co_return out;
}

asio::awaitable<Status> Connection::CheckStatement(asio::any_io_executor strand,
                                                   std::string_view sql, Clock::duration timeout) {
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) co_return Error("out of memory");
  CallBounds bounds(nullptr);
  bounds.ArmDeadline(strand, bridge_, timeout);
  const Status prepared = co_await Prepare(stmt, sql, bounds);
  const bool lock_wait = mysql_stmt_errno(stmt) == ER_LOCK_WAIT_TIMEOUT;
  co_await CloseStatement(stmt);
  co_return lock_wait ? Status() : prepared;
}

}  // namespace tarvelin::database
