#include "database/connection.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "database/connect_error.h"
#include "database/tls_options.h"
#include "shared/descriptor_guard.h"
#include "shared/host_port.h"

namespace tarvelin::database {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr Error::Kind kUnreachable = Error::Kind::kUnreachable;

// The login methods the service speaks. mysql_clear_password would send the
// password in the clear wherever the link is not encrypted (with DB_TLS,
// that is known only after the login), and mysql_old_password is broken;
// both are refused.
constexpr const char* kAllowedAuth =
    "mysql_native_password,caching_sha2_password,sha256_password,"
    "client_ed25519";

}  // namespace

const void* EventLoopOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

Connection::Connection(asio::any_io_executor ex, MYSQL* mysql)
    : mysql_(mysql),
      bridge_(ex, mysql),
      loop_(EventLoopOf(ex)),
      created_at_(Clock::now()),
      returned_at_(created_at_) {}

bool Connection::MoveTo(asio::any_io_executor ex) {
  if (!bridge_.MoveTo(ex)) return false;
  loop_ = EventLoopOf(ex);
  return true;
}

Connection::~Connection() {
  // A broken connection may sit in any state; shutting the socket first makes
  // the goodbye that mysql_close sends fail at once instead of waiting.
  if (bridge_.broken()) bridge_.Shutdown();
  // Closing a kept statement only writes a short message with no reply.
  for (KeptStatement& k : kept_) mysql_stmt_close(k.stmt);
  mysql_close(mysql_);
}

asio::awaitable<Result<tcp::resolver::results_type>> Connection::Resolve(
    asio::any_io_executor ex, const ConnectParams& params, Context* ctx) {
  auto hp = SplitHostPort(params.address);
  if (!hp) co_return hp.error();
  const auto& [host, port_text] = hp.value();
  // Port 0 is refused: the client library would quietly pick its default.
  const std::optional<uint16_t> port = ParsePort(port_text);
  if (!port || *port == 0) co_return InvalidPortError(params.address);

  // An address needs no lookup. A name is looked up on Asio's resolver
  // thread, never on the event loop; the resolver takes no per-operation
  // cancellation, so the lease cancels the whole resolver instead.
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  if (const auto literal = asio::ip::make_address(host, ec); !ec) {
    co_return tcp::resolver::results_type::create(tcp::endpoint(literal, *port), host, port_text);
  }
  ec.clear();
  tcp::resolver::results_type endpoints;
  {
    const SlotLease lease(ctx);
    if (lease.slot().is_connected()) {
      lease.slot().assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
    }
    endpoints = co_await resolver.async_resolve(host, port_text,
                                                asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ctx != nullptr && ctx->canceled()) co_return ctx->CanceledError();
  if (ec) co_return LookupError(host, ec.message());
  if (endpoints.empty()) co_return NoAddressError(host);
  co_return endpoints;
}

asio::awaitable<Status> Connection::Connect(const std::string& ip, unsigned port,
                                            const ConnectParams& params, CallBounds& bounds,
                                            Clock::duration timeout) {
  mysql_options(mysql_, MYSQL_OPT_NONBLOCK, nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_options(mysql_, MYSQL_OPT_PROTOCOL, &proto);
  // utf8mb4's default collation, utf8mb4_general_ci (45), goes into the
  // login packet as the connection's first character set.
  mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql_, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuth);
  if (params.tls.enabled()) {
    ApplyTlsOptions(mysql_, params.tls,
                    std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  }

  // Connect steps may open and close descriptors: they run under the
  // exclusive lock so that no duplicate is taken meanwhile.
  MYSQL* ret = nullptr;
  int status;
  {
    const std::unique_lock guard(DescriptorGuard());
    status = mysql_real_connect_start(&ret, mysql_, ip.c_str(), params.user.c_str(),
                                      params.password.c_str(), params.database.c_str(), port,
                                      nullptr, 0);
  }
  const Wake w = co_await bridge_.Drive(
      status,
      [&](int ev) {
        const std::unique_lock guard(DescriptorGuard());
        return mysql_real_connect_cont(&ret, mysql_, ev);
      },
      bounds);
  if (w != Wake::kReady) co_return WakeError(w, bounds.ctx());
  if (ret == nullptr) co_return ConnectFailed(ip, port, params.tls);
  thread_id_ = mysql_thread_id(mysql_);
  if (!params.tls.enabled()) co_return Status();
  const auto hp = SplitHostPort(params.address);
  co_return FinishTlsLink(mysql_, params.tls, hp ? hp.value().first : ip, EndpointText(ip, port));
}

Error Connection::ConnectFailed(const std::string& ip, unsigned port, const DbTls& tls) {
  const unsigned n = mysql_errno(mysql_);
  // Only a refused or unreachable address is worth the next one; a server
  // that closed before its greeting ran nothing and may be tried again.
  if (n == CR_CONN_HOST_ERROR || n == CR_CONNECTION_ERROR) {
    return UnreachableError(EndpointText(ip, port), mysql_error(mysql_));
  }
  if (n == CR_SERVER_LOST) return ClientError(mysql_).As(Error::Kind::kUnavailable);
  if (n == CR_SSL_CONNECTION_ERROR && tls.enabled()) {
    return TlsRefusedError(ClientError(mysql_), tls);
  }
  return WithLoginSettings(n, ClientError(mysql_));
}

asio::awaitable<Wake> Connection::RealQuery(std::string_view sql, int& rc, CallBounds& bounds) {
  const int status = mysql_real_query_start(&rc, mysql_, sql.data(), sql.size());
  co_return co_await bridge_.Drive(
      status, [&](int ev) { return mysql_real_query_cont(&rc, mysql_, ev); }, bounds);
}

asio::awaitable<Status> Connection::SetNames(const std::vector<std::string>& charsets,
                                             CallBounds& bounds) {
  Status result;
  for (const std::string& cs : charsets) {
    int rc = 0;
    const Wake w = co_await RealQuery("SET NAMES " + cs, rc, bounds);
    if (w != Wake::kReady) co_return WakeError(w, bounds.ctx());
    if (rc == 0) co_return Status();
    result = ClientError(mysql_);
    if (IsNetworkErrno(mysql_errno(mysql_))) break;
  }
  co_return result;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::Open(asio::any_io_executor ex,
                                                                      const ConnectParams& params,
                                                                      Context* ctx,
                                                                      Clock::duration timeout,
                                                                      ConnectFailures* failures) {
  auto count = [failures](const Error& e, ConnectCause cause) {
    if (failures != nullptr && !e.IsCanceled()) failures->Count(cause);
  };
  auto endpoints = co_await Resolve(ex, params, ctx);
  if (!endpoints) {
    count(endpoints.error(), ClassifyConnectFailure(endpoints.error().kind(), 0, false));
    co_return endpoints.error();
  }
  Error last = NoAddressError(params.address);
  ConnectCause cause = ConnectCause::kRefused;
  for (const auto& entry : endpoints.value()) {
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) co_return Error("out of memory");
    std::unique_ptr<Connection> c(new Connection(ex, m));
    CallBounds bounds(ctx);
    bounds.ArmDeadline(ex, c->bridge_, timeout);
    const std::string ip = entry.endpoint().address().to_string();
    const Clock::time_point started = Clock::now();
    Status s = co_await c->Connect(ip, entry.endpoint().port(), params, bounds, timeout);
    if (s.ok()) s = co_await c->SetNames(params.charsets, bounds);
    if (s.ok()) co_return std::move(c);
    // A TLS handshake waits inside the library, out of the deadline's reach;
    // the library's own bound of the same length ended it instead.
    const bool timed_out =
        bounds.timed_out() || (params.tls.enabled() && Clock::now() - started >= timeout);
    if (timed_out && !s.error().IsCanceled()) {
      s = NoAnswerError(EndpointText(ip, entry.endpoint().port()), timeout);
    }
    last = s.error();
    cause = ClassifyConnectFailure(last.kind(), mysql_errno(m), timed_out);
    if (!s.Is(kUnreachable)) break;
  }
  count(last, cause);
  co_return last;
}

asio::awaitable<Status> Connection::Ping(asio::any_io_executor strand, Clock::duration timeout) {
  CallBounds bounds(nullptr);
  bounds.ArmDeadline(strand, bridge_, timeout);
  int rc = 0;
  const int status = mysql_ping_start(&rc, mysql_);
  const Wake w = co_await bridge_.Drive(
      status, [&](int ev) { return mysql_ping_cont(&rc, mysql_, ev); }, bounds);
  if (w != Wake::kReady) co_return WakeError(w, nullptr);
  if (rc != 0) {
    bridge_.MarkBroken();
    co_return ClientError(mysql_);
  }
  co_return Status();
}

asio::awaitable<Status> Connection::Execute(asio::any_io_executor strand, std::string_view sql,
                                            Clock::duration timeout) {
  CallBounds bounds(nullptr);
  bounds.ArmDeadline(strand, bridge_, timeout);
  int rc = 0;
  const Wake w = co_await RealQuery(sql, rc, bounds);
  if (w != Wake::kReady) co_return WakeError(w, nullptr);
  if (rc != 0) {
    if (IsNetworkErrno(mysql_errno(mysql_))) bridge_.MarkBroken();
    co_return ClientError(mysql_);
  }
  co_return Status();
}

}  // namespace tarvelin::database
