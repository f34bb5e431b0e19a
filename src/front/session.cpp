#include "front/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <exception>
#include <utility>

#include "front/http_metrics.h"
#include "front/path.h"
#include "front/request_parser.h"

namespace tarvelin::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = PeerWatch::kReadChunk;
// What a connection keeps between requests; more, left by a large request
// or answer, is given back. The read buffer holds a few reads' worth, the
// answer's head its status line and ordinary headers.
constexpr size_t kKeptBufferCapacity = 2 * kReadChunk;
constexpr size_t kKeptHeadCapacity = 1024;
// The status of a request refused because the byte budget has no room.
constexpr unsigned kNoRoom = 503;

// Splits a request target into its undecoded path and query. An absolute
// form ("http://host/path") keeps only its path.
bool SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (!target.empty() && target[0] == '?') return false;
      break;
    }
  }
  const size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return !path.empty() && (path[0] == '/' || path == "*");
}

}  // namespace

Session::Session(asio::ip::tcp::socket socket, asio::any_io_executor strand,
                 const Listener& listener, LoopSessions& loop, asio::ip::tcp::endpoint peer)
    : strand_(strand),
      stream_(std::move(socket)),
      // Room for the largest header the server accepts and one read more;
      // whatever a client sends, the buffer grows no further.
      buffer_(listener.limits.header_bytes + kReadChunk),
      listener_(listener),
      limits_(listener.limits),
      loop_(loop),
      budget_(listener.budget),
      ctx_(strand),
      watch_(stream_.socket(), buffer_, ctx_, *this, strand),
      watch_ended_(strand, SteadyClock::time_point::max()),
      idle_timer_(strand),
      peer_(peer) {
  ctx_.set_watcher(this);
  loop_.all.push_back(*this);
}

Session::~Session() {
  if (alive_) *alive_ = false;
  Hold(0);
}

void Session::Drain() {
  if (idle_) stream_.cancel();
}

void Session::Evict() {
  IdleHook::unlink();
  stream_.cancel();
}

void Session::Shed() {
  HeadHook::unlink();
  shed_ = true;
  Hold(0);  // now: the read in progress ends, and its bytes go, with this turn
  stream_.cancel();
}

void Session::Abort() {
  aborted_ = true;
  ctx_.Cancel();
  boost::system::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.cancel();
}

void Session::StartWatching() {
  // A request that waits on the database may wait long, beside thousands of
  // others under load: it holds no read buffer meanwhile unless the client
  // sends more.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  watch_.Start(watch_deadline_);
}

asio::awaitable<void> Session::Handle(Request& req, TimePoint deadline) {
  watch_deadline_ = deadline;
  // A watch refers to this session, so it must be over before this frame
  // ends, also when the handler throws.
  std::exception_ptr failure;
  try {
    co_await listener_.handler(req, res_);
  } catch (...) {
    failure = std::current_exception();
  }
  watch_.Stop();
  while (watch_.running()) co_await watch_ended_.async_wait(kTuple);
  if (listener_.metrics != nullptr && ClientLeft()) listener_.metrics->ClientGone();
  failure_ = failure;
}

bool Session::ClientLeft() const {
  return ctx_.canceled() && !aborted_ && ctx_.reason() == Context::Reason::kClientGone;
}

asio::awaitable<Ending> Session::Answer(const RequestParser& parser, TimePoint deadline,
                                        bool close) {
  if (failure_) co_return Ending::kException;
  if (aborted_) co_return Ending::kShutdown;
  // Past its time the answer is cut off, not sent late.
  if (SteadyClock::now() >= deadline) {
    co_return ClientLeft() ? Ending::kClientGone : Ending::kWriteTimeout;
  }
  stream_.expires_at(deadline);
  const beast::error_code ec = co_await Write(parser.version(), close, parser.method() == "HEAD");
  // An answer to a client that has left reaches nobody, written or not.
  if (ClientLeft()) co_return Ending::kClientGone;
  if (!ec) co_return Ending::kAnswered;
  if (aborted_) co_return Ending::kShutdown;
  co_return ec == beast::error::timeout ? Ending::kWriteTimeout : Ending::kClientGone;
}

void Session::ReleaseBuffers() {
  Hold(0);
  if (buffer_.capacity() > kKeptBufferCapacity) buffer_.shrink_to_fit();
  res_.Release();
  if (head_.capacity() > kKeptHeadCapacity) std::string().swap(head_);
  if (path_.capacity() > kKeptHeadCapacity) std::string().swap(path_);
}

asio::awaitable<bool> Session::Dispatch(const RequestParser& parser, TimePoint deadline) {
  const std::string_view method = parser.method();
  const std::string_view target = parser.target();
  res_.status = 200;
  res_.headers.clear();
  res_.body.clear();
  res_.log.wanted = false;
  res_.log.cause.clear();
  route_ = SIZE_MAX;  // "other" until the path is known
  // Answered by the server itself: no wrappers, no log line.
  if (target == "*" && method == "OPTIONS") co_return true;

  std::string_view raw_path, raw_query;
  if (!SplitTarget(target, raw_path, raw_query) || !UnescapePath(raw_path, path_)) {
    co_await WritePlainError(400);
    co_return false;
  }
  if (listener_.metrics != nullptr) route_ = listener_.metrics->RouteOf(path_);
  Request req{method,
              target,
              path_,
              raw_query,
              parser.request_id(),
              &ctx_,
              parser.authorization(),
              parser.authorization_fields()};
  ctx_.Reset();
  co_await Handle(req, deadline);
  co_return true;
}

namespace {

// Counts one request from its complete header until the end of its turn in
// the loop below, by how the turn ended. A turn that never learns its
// ending was ended by its event loop stopping with the process.
class CountedRequest {
 public:
  CountedRequest(HttpMetrics* metrics, SteadyClock::time_point start)
      : metrics_(metrics), start_(start) {
    if (metrics_ != nullptr) metrics_->RequestStarted();
  }
  ~CountedRequest() {
    if (metrics_ != nullptr) {
      metrics_->RequestEnded(route, ending, status, SteadyClock::now() - start_);
    }
  }
  CountedRequest(const CountedRequest&) = delete;
  CountedRequest& operator=(const CountedRequest&) = delete;

  void Answered(unsigned s) {
    ending = Ending::kAnswered;
    status = s;
  }

  size_t route = SIZE_MAX;
  Ending ending = Ending::kShutdown;
  unsigned status = 0;

 private:
  HttpMetrics* metrics_;
  SteadyClock::time_point start_;
};

}  // namespace

std::optional<unsigned> Session::Refusal(const HeadRead& head, const RequestParser& parser) {
  // Until its answer is written, a request holds about twice its head's
  // bytes (its own copies of the target and what the handler derives).
  request_bytes_ = 2 * head.bytes;
  if (head.over_budget || (!head.ec && !Hold(request_bytes_))) {
    return kNoRoom;  // refused at once, like the waiter bound
  }
  if (!head.ec) return 0;
  // A malformed request is answered before the connection closes; a client
  // that went away or went quiet is not.
  const unsigned status = parser.RefusalStatus(head.ec);
  if (status == 0) return std::nullopt;
  return status;
}

bool Session::EndsAfterAnswer(const RequestParser& parser) const {
  // HTTP/1.0 knows no transfer codings: such a request is answered, but
  // what follows it cannot be trusted to be the next request.
  if (!parser.keep_alive() || (parser.version() < 11 && parser.has_transfer_encoding())) {
    return true;
  }
  if (const std::string* c = res_.Get("Connection"); c != nullptr && beast::iequals(*c, "close")) {
    return true;
  }
  if (!parser.is_done() && parser.content_length() &&
      *parser.content_length() > limits_.discard_body_bytes) {
    return true;  // too much to skip: end the connection instead
  }
  // A stopping server takes no further request; after a dropped read-ahead,
  // what followed the request is gone.
  return listener_.draining() || watch_.dropped();
}

asio::awaitable<void> Session::Run() {
  for (bool first = true;; first = false) {
    // A stopping server takes no further request on any connection.
    if (listener_.draining()) break;
    // The first request has the header limit from the accept on; a
    // kept-alive connection may wait idle for its next request, whose header
    // clock starts with its first bytes.
    const auto waiting_since = SteadyClock::now();
    if (!co_await WaitForRequest(waiting_since + (first ? limits_.read_header : limits_.idle),
                                 !first))
      break;
    const auto start = SteadyClock::now();  // the request's first bytes are in
    const auto clock_start = first ? waiting_since : start;

    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
    stream_.expires_at(clock_start + limits_.read_header);
    const HeadRead head = co_await ReadHead(parser);
    const std::optional<unsigned> refusal = Refusal(head, parser);
    if (!refusal) break;
    CountedRequest counted(listener_.metrics, start);
    if (*refusal != 0) {
      if (*refusal == kNoRoom && listener_.metrics != nullptr) {
        listener_.metrics->RefusedOverBudget();
      }
      co_await WritePlainError(*refusal);
      counted.Answered(*refusal);
      break;
    }
    // A long head grew the read buffer; the request keeps its own copy of
    // what it needs, so the buffer goes back before the request may wait.
    if (buffer_.capacity() > kKeptBufferCapacity) buffer_.shrink_to_fit();
    const auto header_done = SteadyClock::now();
    const auto answer_deadline = header_done + limits_.write_response;
    const bool dispatched = co_await Dispatch(parser, answer_deadline);
    counted.route = route_;
    if (!dispatched) {
      counted.Answered(res_.status);  // the 400 for an unusable target
      break;
    }
    const bool close = EndsAfterAnswer(parser);
    counted.ending = co_await Answer(parser, answer_deadline, close);
    counted.status = res_.status;
    if (res_.log.wanted) LogRequest(parser, counted.ending, start);
    // The connection ends with the exception, now that its request counts.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (counted.ending != Ending::kAnswered || close) break;
    if (!parser.is_done() && !co_await SkipBody(parser, clock_start + limits_.read_request)) break;
    ReleaseBuffers();
    // On a quiet loop the next read comes after a turn of the loop, by
    // which the request has often come; on a crowded one, at once (Crowded).
    if (!Crowded()) co_await asio::post(strand_, asio::use_awaitable);
  }
  boost::system::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream_.close();
}

}  // namespace tarvelin::front
