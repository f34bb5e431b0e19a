// Writing a Session's answers: the status line and headers as the server
// words them, then the body.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <ctime>
#include <string>

#include "front/session.h"
#include "shared/decimal.h"

namespace tarvelin::front {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The Date header value, formatted once a second per thread.
std::string_view HttpDate() {
  // The second starts at -1, so a thread's first call always formats. The returned view points
  // into this thread's buffer, which a later call may overwrite, so it has to be copied at once,
  // as Write does by appending it.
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

}  // namespace

asio::awaitable<boost::beast::error_code> Session::Write(unsigned version, bool close,
                                                         bool head_only) {
  const Response& res = res_;
  head_.clear();
  head_.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendDecimal(head_, res.status);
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
    AppendDecimal(head_, res.body.size());
    head_.append("\r\n");
  }
  if (close && version >= 11 && res.Get("Connection") == nullptr) {
    head_.append("Connection: close\r\n");
  } else if (!close && version == 10) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");

  const asio::const_buffer body =
      bodiless || head_only ? asio::const_buffer() : asio::buffer(res.body);
  // Most answers fit in the socket's send buffer: written at once, they
  // need no timed wait. What does not fit goes out with the write deadline.
  std::array<iovec, 2> iov{iovec{head_.data(), head_.size()},
                           iovec{const_cast<void*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = body.size() > 0 ? 2 : 1;
  const ssize_t sent =
      ::sendmsg(stream_.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  body_written_ = 0;
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    co_return boost::beast::error_code(errno, boost::system::system_category());
  }
  const size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
  if (done < head_.size() + body.size()) {
    boost::beast::buffers_suffix rest(std::array<asio::const_buffer, 2>{asio::buffer(head_), body});
    rest.consume(done);
    auto [ec, n] = co_await asio::async_write(stream_, rest, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
  body_written_ = body.size();
  co_return boost::beast::error_code();
}

asio::awaitable<void> Session::WritePlainError(unsigned status) {
  res_.status = status;
  res_.headers.clear();
  res_.Set("Content-Type", "text/plain; charset=utf-8");
  res_.Set("Connection", "close");
  res_.body = std::to_string(status) + " " +
              std::string(http::obsolete_reason(static_cast<http::status>(status)));
  // Write sets no deadline itself, so it is set here before the call.
  stream_.expires_after(limits_.write_response);
  co_await Write(11, true, false);
}

}  // namespace tarvelin::front
