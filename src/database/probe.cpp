#include "database/probe.h"

#include "database/replica_status.h"

namespace tarvelin::database {

namespace {

// A prepare that waits this long for a table's metadata lock gives up with
// ER_LOCK_WAIT_TIMEOUT, which the check takes for a table that is there:
// well within kStatementTime, so busy never reads as down.
constexpr std::string_view kSetUp = "SET SESSION lock_wait_timeout = 1";

}  // namespace

Probe::Probe(boost::asio::any_io_executor loop, Pool& pool, std::string sql,
             std::optional<std::chrono::milliseconds> max_replica_lag)
    : loop_(loop), pool_(pool), sql_(std::move(sql)), max_replica_lag_(max_replica_lag) {}

boost::asio::awaitable<Status> Probe::Reopen() {
  conn_.reset();
  Result<std::unique_ptr<Connection>> opened = co_await Connection::Open(
      loop_, pool_.params(), nullptr, pool_.connect_timeout(), &pool_.connect_failures());
  if (!opened) co_return opened.error();
  std::unique_ptr<Connection> conn = std::move(opened).value();
  const Status set = co_await conn->Execute(loop_, kSetUp, kStatementTime);
  if (!set.ok()) co_return set;
  conn_ = std::move(conn);
  co_return Status();
}

boost::asio::awaitable<Status> Probe::CheckReplica() {
  Result<ReplicaStatus> read =
      co_await ReadReplicaStatus(loop_, *conn_, pool_.params().user, kStatementTime);
  if (!read) co_return read.error();
  replica_lag_ = read.value().Lag();
  co_return JudgeReplicaLag(read.value(), *max_replica_lag_);
}

boost::asio::awaitable<Status> Probe::Check() {
  replica_lag_.reset();
  const auto now = Clock::now();
  if (now >= next_open_) {
    next_open_ = now + kReopenEvery;
    const Status opened = co_await Reopen();
    if (!opened.ok()) {
      lost_ = opened.error();
      co_return opened;
    }
  }
  if (!conn_) co_return lost_;
  Status checked = co_await conn_->CheckStatement(loop_, sql_, kStatementTime);
  if (checked.ok() && max_replica_lag_) checked = co_await CheckReplica();
  if (conn_->broken()) {
    conn_.reset();
    lost_ = checked.error();
  }
  co_return checked;
}

}  // namespace tarvelin::database
