#include "server/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>
#include <thread>
#include <vector>

#include "server/log.h"
#include "server/path.h"
#include "util/context.h"

namespace tarvelin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 4096;
// Bytes read ahead while a handler runs (pipelined requests, a body); past
// this the connection is no longer watched for the client going away.
constexpr size_t kReadAheadLimit = 64 << 10;

// The Date header value, formatted once a second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[40];
  thread_local size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm;
    gmtime_r(&now, &tm);
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return std::string_view(text, len);
}

void AppendNumber(std::string& out, uint64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits a request target into its undecoded path and query. An absolute
// form ("http://host/path") keeps only its path.
bool SplitTarget(std::string_view target, std::string_view& path,
                 std::string_view& query) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        EqualsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/")
                                                : target.substr(slash);
      if (!target.empty() && target[0] == '?') return false;
      break;
    }
  }
  const size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return !path.empty() && (path[0] == '/' || path == "*");
}

class Session {
 public:
  Session(tcp::socket socket, asio::any_io_executor strand, const Handler& handler,
          const HttpLimits& limits)
      : strand_(strand),
        stream_(std::move(socket)),
        handler_(handler),
        limits_(limits),
        ctx_(strand) {}

  asio::awaitable<void> Run();

 private:
  asio::awaitable<bool> WaitForRequest();
  asio::awaitable<void> WatchPeer();
  // Runs the handler chain while watching for the client going away.
  asio::awaitable<void> Handle(Request& req);
  asio::awaitable<bool> Write(const Response& res, unsigned version, bool close,
                              bool head_only);
  asio::awaitable<void> WritePlainError(unsigned status);
  asio::awaitable<bool> DiscardBody(http::request_parser<http::buffer_body>& parser,
                                    SteadyClock::time_point deadline);

  asio::any_io_executor strand_;  // every step of this connection runs here
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const Handler& handler_;
  const HttpLimits& limits_;
  Context ctx_;
  Response res_;
  std::string head_;  // status line and headers, reused across requests
};

asio::awaitable<bool> Session::WaitForRequest() {
  if (buffer_.size() > 0) co_return true;
  stream_.expires_after(limits_.idle);
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

asio::awaitable<void> Session::WatchPeer() {
  // Runs beside the handler until cancelled. It waits for readability and
  // then reads without waiting, so no buffer is ever lent to a pending read.
  auto& socket = stream_.socket();
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return;  // cancelled: the handler has finished
    if (buffer_.size() >= kReadAheadLimit) break;
    auto space = buffer_.prepare(kReadChunk);
    const ssize_t n = ::recv(socket.native_handle(), space.data(), space.size(),
                             MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    ctx_.Cancel();  // the client went away: its database work stops
    break;
  }
  asio::steady_timer forever(strand_, SteadyClock::time_point::max());
  co_await forever.async_wait(kTuple);
}

asio::awaitable<void> Session::Handle(Request& req) {
  asio::cancellation_signal stop_watch;
  asio::steady_timer watch_ended(strand_, SteadyClock::time_point::max());
  bool watching = true;
  asio::co_spawn(strand_, WatchPeer(),
                 asio::bind_cancellation_slot(
                     stop_watch.slot(), [&](std::exception_ptr) {
                       watching = false;
                       watch_ended.cancel();
                     }));
  co_await handler_(req, res_);
  stop_watch.emit(asio::cancellation_type::terminal);
  // The watcher must be gone before the connection reads again.
  if (watching) {
    co_await watch_ended.async_wait(kTuple);
  }
}

asio::awaitable<bool> Session::Write(const Response& res, unsigned version,
                                     bool close, bool head_only) {
  head_.clear();
  head_.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendNumber(head_, res.status);
  head_.push_back(' ');
  head_.append(http::obsolete_reason(static_cast<http::status>(res.status)));
  head_.append("\r\n");
  for (const auto& [name, value] : res.headers) {
    head_.append(name).append(": ").append(value).append("\r\n");
  }
  head_.append("Date: ").append(HttpDate()).append("\r\n");
  const bool bodiless = res.status == 204 || res.status == 304 || res.status < 200;
  if (!bodiless) {
    head_.append("Content-Length: ");
    AppendNumber(head_, res.body.size());
    head_.append("\r\n");
  }
  if (close && version >= 11 && res.Get("Connection") == nullptr) {
    head_.append("Connection: close\r\n");
  } else if (!close && version == 10) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");

  std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head_),
      bodiless || head_only ? asio::const_buffer() : asio::buffer(res.body)};
  auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
  co_return !ec;
}

asio::awaitable<void> Session::WritePlainError(unsigned status) {
  Response res;
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("Connection", "close");
  res.body = std::to_string(status) + " " +
             std::string(http::obsolete_reason(static_cast<http::status>(status)));
  stream_.expires_after(limits_.write_response);
  co_await Write(res, 11, true, false);
}

asio::awaitable<bool> Session::DiscardBody(
    http::request_parser<http::buffer_body>& parser,
    SteadyClock::time_point deadline) {
  std::array<char, 8192> scratch;
  size_t discarded = 0;
  stream_.expires_at(deadline);
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kTuple);
    if (ec && ec != http::error::need_buffer) co_return false;
    discarded += scratch.size() - parser.get().body().size;
    if (discarded > limits_.discard_body_bytes) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Session::Run() {
  bool first = true;
  for (;;) {
    // A kept-alive connection may wait idle for its next request; the header
    // clock starts with that request's first bytes.
    if (!first) {
      const bool more = co_await WaitForRequest();
      if (!more) break;
    }
    first = false;
    const auto start = SteadyClock::now();

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
    parser.body_limit(boost::none);  // never buffered: skipped or refused
    stream_.expires_at(start + limits_.read_header);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
    if (ec) {
      // A malformed request is answered before the connection closes; a
      // client that went away or went quiet is not.
      const bool malformed = ec.category() == http::make_error_code(http::error::header_limit).category() &&
                             ec != http::error::end_of_stream &&
                             ec != http::error::partial_message;
      if (ec == http::error::header_limit) {
        co_await WritePlainError(431);
      } else if (malformed) {
        co_await WritePlainError(400);
      }
      break;
    }
    const auto header_done = SteadyClock::now();
    auto& msg = parser.get();
    const std::string_view method = msg.method_string();
    const std::string_view target = msg.target();
    const unsigned version = msg.version();
    bool close = !msg.keep_alive();

    res_.status = 200;
    res_.headers.clear();
    res_.body.clear();
    if (target == "*" && method == "OPTIONS") {
      // Answered by the server itself: no wrappers, no log line.
    } else {
      std::string_view raw_path, raw_query;
      std::string path;
      if (!SplitTarget(target, raw_path, raw_query) ||
          !UnescapePath(raw_path, path)) {
        co_await WritePlainError(400);
        break;
      }
      Request req{method, target, path, raw_query, &ctx_};
      ctx_.Reset();
      co_await Handle(req);
    }

    if (const std::string* c = res_.Get("Connection");
        c != nullptr && EqualsIgnoreCase(*c, "close")) {
      close = true;
    }
    if (!parser.is_done() && parser.content_length() &&
        *parser.content_length() > limits_.discard_body_bytes) {
      close = true;  // too much to skip: end the connection instead
    }
    stream_.expires_at(header_done + limits_.write_response);
    const bool written = co_await Write(res_, version, close, method == "HEAD");
    if (!written || close) break;
    if (!parser.is_done()) {
      const bool skipped = co_await DiscardBody(parser, start + limits_.read_request);
      if (!skipped) break;
    }
  }
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.close();
}

bool ParsePort(const std::string& text, unsigned short& port) {
  if (text.empty()) {
    port = 0;
    return true;
  }
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return false;
  port = static_cast<unsigned short>(v);
  return true;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, const Handler& handler,
                                 const HttpLimits& limits) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        co_return;
      // Out of descriptors and the like pass; wait a little and try again.
      log::Line("http: Accept error: " + LowerFirst(ec.message()) + "; retrying in " +
                std::to_string(backoff.count()) + "ms");
      asio::steady_timer t(acceptor.get_executor(), backoff);
      co_await t.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string peer;
    if (auto ep = socket.remote_endpoint(ignored); !ignored) {
      peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
    asio::co_spawn(
        strand,
        [s = std::move(socket), strand, &handler, &limits]() mutable -> asio::awaitable<void> {
          Session session(std::move(s), strand, handler, limits);
          co_await session.Run();
        },
        [peer](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            log::Line("http: panic serving " + peer + ": " + ex.what());
          } catch (...) {
            log::Line("http: panic serving " + peer);
          }
        });
  }
}

}  // namespace

HttpServer::HttpServer(asio::io_context& ioc, Handler handler, HttpLimits limits)
    : ioc_(ioc), handler_(std::move(handler)), limits_(limits) {}

Status HttpServer::ListenAndServe(const std::string& port_text, unsigned threads) {
  unsigned short port = 0;
  if (!ParsePort(port_text, port))
    return Error("listen tcp: lookup tcp/" + port_text + ": unknown port");

  tcp::acceptor acceptor(ioc_);
  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(endpoint.protocol(), ec);
  }
  const std::string where = "listen tcp :" + port_text + ": ";
  if (ec) return Error(where + "socket: " + LowerFirst(ec.message()));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error(where + "bind: " + LowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(where + "listen: " + LowerFirst(ec.message()));

  Status result(Error("server stopped"));
  asio::co_spawn(ioc_, AcceptLoop(acceptor, handler_, limits_),
                 [&](std::exception_ptr e) {
                   if (e) result = Status(Error("accept loop failed"));
                   ioc_.stop();
                 });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  for (auto& t : pool) t.join();
  return result;
}

}  // namespace tarvelin
