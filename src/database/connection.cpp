#include "database/connection.h"

#include <errmsg.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "shared/descriptor_guard.h"

namespace tarvelin::database {

namespace asio = boost::asio;

namespace {

// The login methods the service speaks. mysql_clear_password would send the
// password in the clear over this unencrypted connection, and
// mysql_old_password is broken; both are refused.
constexpr const char* kAllowedAuth =
    "mysql_native_password,caching_sha2_password,sha256_password,"
    "client_ed25519";

bool IsClientErrno(unsigned n) {
  return (n >= CR_MIN_ERROR && n <= 2999) || n >= 5000;
}

bool IsNetworkErrno(unsigned n) {
  return n == CR_SERVER_GONE_ERROR || n == CR_SERVER_LOST ||
         n == CR_CONNECTION_ERROR || n == CR_CONN_HOST_ERROR;
}

// The columns of one result, bound into one shared buffer sized from the
// longest value of each column, as the client library reports it.
class BoundRow final : public Row {
 public:
  BoundRow(MYSQL_FIELD* fields, size_t n) : fields_(fields), n_(n) {
    binds_.resize(n);
    lengths_.resize(n);
    nulls_.resize(n);
    truncated_.resize(n);
    is_int_.resize(n);
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      is_int_[i] = IsIntType(fields[i].type);
      total += is_int_[i] ? sizeof(int64_t) : fields[i].max_length + 1;
    }
    buffer_.resize(total);
    char* p = buffer_.data();
    for (size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds_[i];
      b = MYSQL_BIND{};
      b.buffer = p;
      b.length = &lengths_[i];
      b.is_null = &nulls_[i];
      b.error = &truncated_[i];
      if (is_int_[i]) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer_length = sizeof(int64_t);
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        p += sizeof(int64_t);
      } else {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer_length = fields[i].max_length + 1;
        p += fields[i].max_length + 1;
      }
    }
  }

  MYSQL_BIND* binds() { return binds_.data(); }

  // The first column of the last fetch that did not fit its buffer.
  std::optional<size_t> TruncatedColumn() const {
    for (size_t i = 0; i < n_; ++i) {
      if (truncated_[i]) return i;
    }
    return std::nullopt;
  }

  size_t size() const override { return n_; }
  bool IsNull(size_t i) const override { return nulls_[i] != 0; }
  std::string_view Name(size_t i) const override {
    return std::string_view(fields_[i].name, fields_[i].name_length);
  }
  std::optional<int64_t> Int(size_t i) const override {
    if (is_int_[i]) {
      uint64_t bits;
      std::memcpy(&bits, binds_[i].buffer, sizeof bits);
      // An unsigned value above the signed range has no int64 form.
      if (binds_[i].is_unsigned && bits > uint64_t{INT64_MAX}) return std::nullopt;
      return static_cast<int64_t>(bits);
    }
    std::string_view t = Text(i);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
  }
  std::string_view Text(size_t i) const override {
    if (is_int_[i]) return IntText(i);
    return std::string_view(static_cast<const char*>(binds_[i].buffer),
                            lengths_[i]);
  }

 private:
  static bool IsIntType(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT ||
           t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_LONGLONG ||
           t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_YEAR;
  }

  // The decimal text of an integer column, signed or not as the column is.
  std::string_view IntText(size_t i) const {
    uint64_t bits;
    std::memcpy(&bits, binds_[i].buffer, sizeof bits);
    const auto r =
        binds_[i].is_unsigned
            ? std::to_chars(int_text_, int_text_ + sizeof int_text_, bits)
            : std::to_chars(int_text_, int_text_ + sizeof int_text_,
                            static_cast<int64_t>(bits));
    return std::string_view(int_text_, static_cast<size_t>(r.ptr - int_text_));
  }

  MYSQL_FIELD* fields_;
  size_t n_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> truncated_;
  std::vector<bool> is_int_;
  std::vector<char> buffer_;
  mutable char int_text_[24];  // scratch for IntText
};

}  // namespace

std::string FormatClientError(unsigned errnum, const char* sqlstate,
                              const char* message) {
  if (IsClientErrno(errnum)) return message;
  char head[64];
  if (sqlstate != nullptr && sqlstate[0] != '\0' &&
      std::string_view(sqlstate) != "00000") {
    std::snprintf(head, sizeof head, "Error %u (%s): ", errnum, sqlstate);
  } else {
    std::snprintf(head, sizeof head, "Error %u: ", errnum);
  }
  return std::string(head) + message;
}

// Bounds one call by a request's cancellation and, optionally, a deadline.
// The deadline timer cancels the socket wait in progress; all of it runs on
// the calling coroutine's strand.
class Connection::Waiter {
 public:
  Waiter(Context* ctx) : ctx_(ctx) {}
  ~Waiter() {
    if (state_) {
      state_->done = true;
      state_->timer.cancel();
    }
  }

  void ArmDeadline(asio::any_io_executor strand, Connection& conn,
                   Clock::duration timeout) {
    state_ = std::make_shared<State>(strand, conn);
    state_->timer.expires_after(timeout);
    state_->timer.async_wait([s = state_](boost::system::error_code ec) {
      if (ec || s->done) return;
      s->timed_out = true;
      boost::system::error_code ignored;
      s->conn.socket_.cancel(ignored);
    });
  }

  Context* ctx() const { return ctx_; }
  bool timed_out() const { return state_ && state_->timed_out; }

 private:
  struct State {
    State(asio::any_io_executor ex, Connection& c) : timer(ex), conn(c) {}
    asio::steady_timer timer;
    Connection& conn;
    bool timed_out = false;
    bool done = false;
  };

  Context* ctx_;
  std::shared_ptr<State> state_;
};

Connection::Connection(asio::any_io_executor ex, MYSQL* mysql)
    : ex_(ex),
      mysql_(mysql),
      socket_(ex),
      created_at_(Clock::now()),
      returned_at_(created_at_) {}

Connection::~Connection() {
  // A broken connection may sit in any state; shutting the socket first makes
  // the goodbye that mysql_close sends fail at once instead of waiting.
  if (broken_) Shutdown();
  mysql_close(mysql_);
  boost::system::error_code ignored;
  socket_.close(ignored);
}

bool Connection::SyncDescriptor() {
  const int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd == library_fd_) return fd_ >= 0 || fd < 0;
  boost::system::error_code ignored;
  socket_.close(ignored);
  fd_ = -1;
  library_fd_ = fd;
  if (fd < 0) return true;
  // The event loop watches a duplicate of its own. The client library closes
  // its descriptor by itself when the connection fails, and another thread
  // may get that number at once; forgetting a borrowed number afterwards
  // would then unregister that thread's socket from the event loop.
  const int own = [fd] {
    const std::shared_lock guard(DescriptorGuard());
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }();
  if (own < 0) return false;
  socket_.assign(own, ignored);
  if (ignored) {
    ::close(own);
    return false;
  }
  fd_ = own;
  return true;
}

void Connection::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

asio::awaitable<std::pair<Connection::Wake, int>> Connection::WaitFor(
    int status, Waiter& waiter) {
  Context* ctx = waiter.ctx();
  // Cancel runs on this strand too, so checking first closes the gap between
  // a cancellation and the start of the wait.
  if (ctx != nullptr && ctx->canceled()) co_return std::pair{Wake::kCanceled, 0};
  if (waiter.timed_out()) co_return std::pair{Wake::kTimedOut, 0};

  boost::system::error_code ec;
  const SlotLease lease(ctx);
  if ((status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) == 0) {
    // The client library asked only for a timeout of its own.
    asio::steady_timer t(ex_);
    t.expires_after(std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_)));
    co_await t.async_wait(asio::bind_cancellation_slot(
        lease.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    if (ec && ctx != nullptr && ctx->canceled())
      co_return std::pair{Wake::kCanceled, 0};
    co_return std::pair{Wake::kReady, MYSQL_WAIT_TIMEOUT};
  }
  const bool want_write = (status & MYSQL_WAIT_WRITE) != 0;
  const auto type = want_write ? asio::posix::stream_descriptor::wait_write
                               : asio::posix::stream_descriptor::wait_read;
  co_await socket_.async_wait(
      type, asio::bind_cancellation_slot(
                lease.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  if (ec) {
    if (ctx != nullptr && ctx->canceled()) co_return std::pair{Wake::kCanceled, 0};
    if (waiter.timed_out()) co_return std::pair{Wake::kTimedOut, 0};
    co_return std::pair{Wake::kFailed, 0};
  }
  co_return std::pair{Wake::kReady, want_write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ};
}

template <class Cont>
asio::awaitable<Connection::Wake> Connection::Drive(int status, Cont cont,
                                                    Waiter& waiter) {
  while (status != 0) {
    if (!SyncDescriptor()) {
      // Out of descriptors: the library's own socket is still open, so
      // ending it there makes the call fail at once.
      ::shutdown(library_fd_, SHUT_RDWR);
      Abandon(status, cont);
      co_return Wake::kFailed;
    }
    auto [wake, events] = co_await WaitFor(status, waiter);
    if (wake != Wake::kReady) {
      Abandon(status, cont);
      co_return wake;
    }
    status = cont(events);
  }
  co_return Wake::kReady;
}

template <class Cont>
void Connection::Abandon(int status, Cont cont) {
  broken_ = true;
  Shutdown();
  // Every read and write now fails at once, so the call ends within a few
  // steps; the bound only guards against a library that would not.
  for (int i = 0; status != 0 && i < 1000; ++i) {
    status = cont(status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT |
                            MYSQL_WAIT_TIMEOUT));
  }
}

Error Connection::ClientError() const {
  return Error(FormatClientError(mysql_errno(mysql_), mysql_sqlstate(mysql_),
                                 mysql_error(mysql_)));
}

Error Connection::StatementError(MYSQL_STMT* stmt) const {
  return Error(FormatClientError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt),
                                 mysql_stmt_error(stmt)));
}

Error Connection::WakeError(Wake w, const Context* ctx) {
  switch (w) {
    case Wake::kCanceled:
      return Error(ctx != nullptr ? ctx->ErrorText() : Context::kCanceledText);
    case Wake::kTimedOut:
      return Error("i/o timeout: the server did not answer in time");
    default:
      return Error("invalid connection: waiting on the socket failed");
  }
}

asio::awaitable<Opened> Connection::Open(asio::any_io_executor ex,
                                         asio::any_io_executor strand,
                                         const ConnectParams& params,
                                         Context* ctx, Clock::duration timeout) {
  auto hp = SplitHostPort(params.address);
  if (!hp) co_return Opened{nullptr, hp.error()};
  const auto& [host, port_text] = hp.value();
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(),
                                     port_text.data() + port_text.size(), port);
  // Port 0 would make the client library quietly pick its default port.
  if (perr != std::errc() || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535) {
    co_return Opened{nullptr, Error("dial tcp: address " + params.address +
                                    ": invalid port")};
  }

  // An address needs no lookup. A name is looked up on Asio's resolver
  // thread, never on the event loop; the resolver takes no per-operation
  // cancellation, so the lease cancels the whole resolver instead.
  asio::ip::tcp::resolver resolver(ex);
  boost::system::error_code ec;
  asio::ip::tcp::resolver::results_type endpoints;
  if (const auto literal = asio::ip::make_address(host, ec); !ec) {
    endpoints = asio::ip::tcp::resolver::results_type::create(
        asio::ip::tcp::endpoint(literal, static_cast<unsigned short>(port)), host, port_text);
  } else {
    ec.clear();
    const SlotLease lease(ctx);
    if (lease.slot().is_connected()) {
      lease.slot().assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
    }
    endpoints = co_await resolver.async_resolve(
        host, port_text, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ctx != nullptr && ctx->canceled())
    co_return Opened{nullptr, Error(ctx->ErrorText())};
  if (ec) {
    co_return Opened{nullptr,
                     Error("dial tcp: lookup " + host + ": " + ec.message())};
  }

  Opened last{nullptr, Error("dial tcp: no address for " + host)};
  for (const auto& entry : endpoints) {
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) co_return Opened{nullptr, Error("out of memory")};
    std::unique_ptr<Connection> c(new Connection(ex, m));
    mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
    // utf8mb4's default collation, utf8mb4_general_ci (45), goes into the
    // login packet as the connection's first character set.
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(m, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuth);

    Waiter waiter(ctx);
    waiter.ArmDeadline(strand, *c, timeout);
    const std::string ip = entry.endpoint().address().to_string();
    MYSQL* ret = nullptr;
    int status;
    {
      const std::unique_lock guard(DescriptorGuard());
      status = mysql_real_connect_start(
          &ret, m, ip.c_str(), params.user.c_str(), params.password.c_str(),
          params.database.c_str(), port, nullptr, 0);
    }
    Wake w = co_await c->Drive(
        status,
        [&](int ev) {
          const std::unique_lock guard(DescriptorGuard());
          return mysql_real_connect_cont(&ret, m, ev);
        },
        waiter);
    if (w != Wake::kReady) co_return Opened{nullptr, WakeError(w, ctx)};
    if (ret == nullptr) {
      unsigned n = mysql_errno(m);
      last = Opened{nullptr, c->ClientError(), n == CR_SERVER_LOST};
      // Only a refused or unreachable address is worth the next one.
      if (n == CR_CONN_HOST_ERROR || n == CR_CONNECTION_ERROR) continue;
      co_return last;
    }
    c->thread_id_ = mysql_thread_id(m);

    // The first charset the server accepts wins.
    std::optional<Error> charset_error;
    for (const std::string& cs : params.charsets) {
      std::string sql = "SET NAMES " + cs;
      int rc = 0;
      status = mysql_real_query_start(&rc, m, sql.data(), sql.size());
      w = co_await c->Drive(
          status, [&](int ev) { return mysql_real_query_cont(&rc, m, ev); },
          waiter);
      if (w != Wake::kReady) co_return Opened{nullptr, WakeError(w, ctx)};
      if (rc == 0) {
        charset_error.reset();
        break;
      }
      charset_error = c->ClientError();
      if (IsNetworkErrno(mysql_errno(m))) break;
    }
    if (charset_error) co_return Opened{nullptr, *charset_error};
    co_return Opened{std::move(c), std::nullopt};
  }
  co_return last;
}

asio::awaitable<Status> Connection::Ping(asio::any_io_executor strand,
                                        Clock::duration timeout) {
  Waiter waiter(nullptr);
  waiter.ArmDeadline(strand, *this, timeout);
  int rc = 0;
  int status = mysql_ping_start(&rc, mysql_);
  Wake w = co_await Drive(
      status, [&](int ev) { return mysql_ping_cont(&rc, mysql_, ev); }, waiter);
  if (w != Wake::kReady) co_return WakeError(w, nullptr);
  if (rc != 0) {
    broken_ = true;
    co_return ClientError();
  }
  co_return Status();
}

asio::awaitable<Status> Connection::Execute(asio::any_io_executor strand,
                                            std::string_view sql,
                                            Clock::duration timeout) {
  Waiter waiter(nullptr);
  waiter.ArmDeadline(strand, *this, timeout);
  int rc = 0;
  int status = mysql_real_query_start(&rc, mysql_, sql.data(), sql.size());
  Wake w = co_await Drive(
      status, [&](int ev) { return mysql_real_query_cont(&rc, mysql_, ev); },
      waiter);
  if (w != Wake::kReady) co_return WakeError(w, nullptr);
  if (rc != 0) {
    if (IsNetworkErrno(mysql_errno(mysql_))) broken_ = true;
    co_return ClientError();
  }
  co_return Status();
}

bool Connection::PeerClosed() const {
  if (fd_ < 0 || broken_) return true;
  char b;
  ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  // End of stream, or bytes nobody asked for (the server's farewell before it
  // closes an idle connection): either way the connection is done.
  return true;
}

asio::awaitable<QueryOutcome> Connection::RunStatement(MYSQL_STMT* stmt,
                                                      std::string_view sql,
                                                      std::span<const Arg> args,
                                                      RowReader& reader,
                                                      Waiter& waiter,
                                                      bool& statement_sent) {
  using Phase = QueryOutcome::Phase;
  my_bool update_max = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);

  int rc = 0;
  int status = mysql_stmt_prepare_start(&rc, stmt, sql.data(), sql.size());
  Wake w = co_await Drive(
      status, [&](int ev) { return mysql_stmt_prepare_cont(&rc, stmt, ev); },
      waiter);
  if (w != Wake::kReady) co_return QueryOutcome{WakeError(w, waiter.ctx())};
  if (rc != 0) {
    unsigned n = mysql_stmt_errno(stmt);
    if (IsNetworkErrno(n)) broken_ = true;
    // The prepare carries no effect of its own, so a connection found dead
    // here can be swapped for another without running anything twice.
    co_return QueryOutcome{StatementError(stmt), Phase::kStatement,
                           IsNetworkErrno(n)};
  }

  const unsigned long want = mysql_stmt_param_count(stmt);
  if (want != args.size()) {
    co_return QueryOutcome{Error("sql: expected " + std::to_string(want) +
                                 " arguments, got " +
                                 std::to_string(args.size()))};
  }
  std::vector<MYSQL_BIND> params(args.size());
  std::vector<unsigned long> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = params[i];
    b = MYSQL_BIND{};
    if (const int64_t* v = std::get_if<int64_t>(&args[i])) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(v);
    } else {
      const std::string& s = std::get<std::string>(args[i]);
      lengths[i] = s.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = s.size();
      b.length = &lengths[i];
    }
  }
  if (!params.empty() && mysql_stmt_bind_param(stmt, params.data()) != 0)
    co_return QueryOutcome{StatementError(stmt)};

  statement_sent = true;
  status = mysql_stmt_execute_start(&rc, stmt);
  w = co_await Drive(
      status, [&](int ev) { return mysql_stmt_execute_cont(&rc, stmt, ev); },
      waiter);
  if (w != Wake::kReady) co_return QueryOutcome{WakeError(w, waiter.ctx())};
  if (rc != 0) {
    if (IsNetworkErrno(mysql_stmt_errno(stmt))) broken_ = true;
    co_return QueryOutcome{StatementError(stmt)};
  }

  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) co_return QueryOutcome{};
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta_guard(
      meta, &mysql_free_result);

  status = mysql_stmt_store_result_start(&rc, stmt);
  w = co_await Drive(
      status,
      [&](int ev) { return mysql_stmt_store_result_cont(&rc, stmt, ev); },
      waiter);
  if (w != Wake::kReady) co_return QueryOutcome{WakeError(w, waiter.ctx()), Phase::kStream};
  if (rc != 0) {
    if (IsNetworkErrno(mysql_stmt_errno(stmt))) broken_ = true;
    co_return QueryOutcome{StatementError(stmt)};
  }

  // All rows are in client memory now: fetching below does no I/O.
  BoundRow row(mysql_fetch_fields(meta), mysql_num_fields(meta));
  if (mysql_stmt_bind_result(stmt, row.binds()) != 0)
    co_return QueryOutcome{StatementError(stmt), Phase::kRow};
  QueryOutcome result;
  for (;;) {
    int f = mysql_stmt_fetch(stmt);
    if (f == MYSQL_NO_DATA) break;
    if (f == 1) {
      result = QueryOutcome{StatementError(stmt), Phase::kStream};
      break;
    }
    if (f == MYSQL_DATA_TRUNCATED) {
      // Never pass on a value cut short: with buffers sized from the
      // reported lengths this is a client library fault, not data.
      const size_t i = row.TruncatedColumn().value_or(0);
      result = QueryOutcome{
          Error("sql: column index " + std::to_string(i) + ", name \"" +
                std::string(row.Name(i)) + "\": value truncated by the client library"),
          Phase::kRow};
      break;
    }
    if (auto err = reader.Read(row)) {
      result = QueryOutcome{*err, Phase::kRow};
      break;
    }
  }
  mysql_stmt_free_result(stmt);
  co_return result;
}

asio::awaitable<QueryOutcome> Connection::Query(Context& ctx,
                                                std::string_view sql,
                                                std::span<const Arg> args,
                                                RowReader& reader) {
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) co_return QueryOutcome{Error("out of memory")};

  Waiter waiter(&ctx);
  bool statement_sent = false;
  QueryOutcome out =
      co_await RunStatement(stmt, sql, args, reader, waiter, statement_sent);
  // The server may still be working on a statement its client gave up on.
  if (broken_ && statement_sent && ctx.canceled()) abandoned_mid_statement_ = true;

  if (broken_) {
    // Nothing more can travel on this connection; free the handle only.
    Shutdown();
    mysql_stmt_close(stmt);
    co_return out;
  }
  my_bool close_rc = 0;
  Waiter close_waiter(nullptr);
  int status = mysql_stmt_close_start(&close_rc, stmt);
  Wake w = co_await Drive(
      status, [&](int ev) { return mysql_stmt_close_cont(&close_rc, stmt, ev); },
      close_waiter);
  if (w != Wake::kReady) broken_ = true;
  co_return out;
}

}  // namespace tarvelin::database
