#include "database/replica_status.h"

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "database/connect_error.h"

namespace tarvelin::database {

namespace asio = boost::asio;

namespace {

// SHOW REPLICA STATUS on MariaDB 10.5 and later only; this form on every
// version, with the same columns.
constexpr std::string_view kStatusSql = "SHOW SLAVE STATUS";

// Keeps the columns the bound needs, by name: their place moves between
// server versions.
class StatusReader final : public RowReader {
 public:
  explicit StatusReader(ReplicaStatus& out) : out_(out) {}

  std::optional<Error> Read(const Row& row) override {
    out_.replica = true;
    for (size_t i = 0; i < row.size(); ++i) {
      const std::string_view name = row.Name(i);
      if (name == "Slave_IO_Running") {
        out_.io_running = row.Text(i);
      } else if (name == "Slave_SQL_Running") {
        out_.sql_running = row.Text(i);
      } else if (name == "Seconds_Behind_Master") {
        out_.seconds_behind = row.IsNull(i) ? std::nullopt : row.Int(i);
      } else if (name == "Last_IO_Error") {
        out_.last_io_error = row.Text(i);
      } else if (name == "Last_SQL_Error") {
        out_.last_sql_error = row.Text(i);
      }
    }
    return std::nullopt;
  }

 private:
  ReplicaStatus& out_;
};

// "the SQL thread is not running (Slave_SQL_Running: No; Last_SQL_Error:
// ...)", or nothing while it runs.
std::string Stopped(std::string_view thread, std::string_view running,
                    std::string_view last_error) {
  if (running == "Yes") return std::string();
  std::string text = "the " + std::string(thread) + " thread is not running (Slave_" +
                     std::string(thread) + "_Running: " + std::string(running);
  if (!last_error.empty()) {
    text.append("; Last_").append(thread).append("_Error: ").append(last_error);
  }
  return text + ")";
}

Error NotReady(std::string text) { return Error(std::move(text), Error::Kind::kDatabase); }

}  // namespace

std::optional<int64_t> ReplicaStatus::Lag() const {
  if (io_running != "Yes" || sql_running != "Yes") return std::nullopt;
  return seconds_behind;
}

asio::awaitable<Result<ReplicaStatus>> ReadReplicaStatus(asio::any_io_executor loop,
                                                         Connection& conn, std::string_view user,
                                                         Clock::duration timeout) {
  // The limit may fire as the answer comes in: it keeps the context alive.
  auto ctx = std::make_shared<Context>(loop);
  asio::steady_timer limit(loop, timeout);
  limit.async_wait([ctx](boost::system::error_code ec) {
    if (!ec) ctx->Cancel(Context::Reason::kDeadline);
  });
  ReplicaStatus status;
  StatusReader reader(status);
  const Status read = co_await conn.Query(*ctx, kStatusSql, {}, reader, Reuse::kPrepareEachTime);
  limit.cancel();
  if (read.ok()) co_return status;
  if (ctx->canceled()) {
    co_return NotReady(std::string(kStatusSql) + ": no answer within " + DurationText(timeout));
  }
  // The statement is fixed and needs no table: what the server refuses of
  // it on a sound connection is the login's right to it.
  if (read.Is(Error::Kind::kDatabase) && !conn.broken()) {
    co_return Error("DB_MAX_REPLICA_LAG is set but DB_USER '" + std::string(user) +
                        "' may not read the replica status: grant REPLICA MONITOR (" +
                        read.error().text() + ")",
                    Error::Kind::kDatabase);
  }
  co_return read.error();
}

asio::awaitable<Result<ReplicaStatus>> ReadReplicaStatus(asio::any_io_executor loop, Pool& pool,
                                                         Clock::duration timeout) {
  Result<std::unique_ptr<Connection>> opened = co_await Connection::Open(
      loop, pool.params(), nullptr, pool.connect_timeout(), &pool.connect_failures());
  if (!opened) co_return opened.error();
  co_return co_await ReadReplicaStatus(loop, *opened.value(), pool.params().user, timeout);
}

Status JudgeReplicaLag(const ReplicaStatus& status, std::chrono::milliseconds max_lag) {
  if (!status.replica) {
    return NotReady("not a replica: " + std::string(kStatusSql) + " is empty (DB_MAX_REPLICA_LAG)");
  }
  const std::string io = Stopped("IO", status.io_running, status.last_io_error);
  const std::string sql = Stopped("SQL", status.sql_running, status.last_sql_error);
  if (!io.empty() || !sql.empty()) {
    return NotReady("replication stopped: " + io + (io.empty() || sql.empty() ? "" : " and ") +
                    sql);
  }
  if (!status.seconds_behind) return NotReady("replica lag unknown: Seconds_Behind_Master is NULL");
  // Whole seconds over the bound: lag * 1000 > max_lag, without overflow.
  if (*status.seconds_behind > max_lag.count() / 1000) {
    return NotReady("replica lag " + std::to_string(*status.seconds_behind) +
                    "s exceeds DB_MAX_REPLICA_LAG=" + DurationText(max_lag));
  }
  return Status();
}

}  // namespace tarvelin::database
