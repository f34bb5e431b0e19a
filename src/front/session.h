#pragma once
// One client connection: reads requests one after another, runs the handler
// chain for each while a PeerWatch looks after the client, writes the answers
// in order and skips request bodies, within the server's limits.
//
// A Session lives in its connection's coroutine on the event loop that its
// socket was given at the accept, which runs on one thread; nothing else
// touches it.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "front/byte_budget.h"
#include "front/ending.h"
#include "front/handler.h"
#include "front/peer_watch.h"
#include "front/serving_state.h"
#include "shared/context.h"
#include "shared/limit_defaults.h"

namespace tarvelin::front {

class HttpMetrics;
class RequestParser;

struct HttpLimits {
  std::chrono::steady_clock::duration read_header = limit_defaults::kHttpReadHeaderTimeout;
  std::chrono::steady_clock::duration read_request = limit_defaults::kHttpReadTimeout;
  // From the end of a request's header until its answer is written; a
  // handler still running then has its request cancelled.
  std::chrono::steady_clock::duration write_response = limit_defaults::kHttpWriteTimeout;
  std::chrono::steady_clock::duration idle = limit_defaults::kHttpIdleTimeout;
  size_t header_bytes = 1 << 20;
  // Bytes the server still reads to skip an unread body (framing included)
  // and keep the connection alive; past that it closes the connection.
  size_t discard_body_bytes = 256 << 10;
  // Client connections open at once; more are refused with 503.
  size_t max_connections = limit_defaults::kHttpMaxConnections;
};

// What the sessions of one listener share; owned by the HttpServer (the
// public port) or the admin port, which outlive them.
struct Listener {
  Handler handler;
  HttpLimits limits;
  HttpMetrics* metrics = nullptr;         // null: this listener's requests are not counted
  ByteBudget* budget = nullptr;           // null: this listener's bytes are not budgeted;
                                          // must outlive the event loops
  const ServingState* serving = nullptr;  // null: this listener never drains
  // The 503 that a connection over the cap gets carries the cross-origin
  // headers of the handler's answers (front/middleware.h).
  bool cross_origin = false;

  bool draining() const { return serving != nullptr && serving->draining(); }
};

// A session links itself into the lists of its event loop: all of them, so
// that a stopping server can reach every connection; while a kept-alive
// connection waits for its next request, the idle ones, longest idle first,
// so that a full server can make room; while a head comes in, the unfinished
// heads, oldest first, so that a full budget can shed the slowest. The
// lists are only touched on that loop's thread.
using SessionHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
struct IdleTag;
using IdleHook =
    boost::intrusive::list_base_hook<boost::intrusive::tag<IdleTag>,
                                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
struct HeadTag;
using HeadHook =
    boost::intrusive::list_base_hook<boost::intrusive::tag<HeadTag>,
                                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Session;
using SessionList = boost::intrusive::list<Session, boost::intrusive::constant_time_size<false>>;
using IdleList = boost::intrusive::list<Session, boost::intrusive::base_hook<IdleHook>,
                                        boost::intrusive::constant_time_size<false>>;
using HeadList = boost::intrusive::list<Session, boost::intrusive::base_hook<HeadHook>,
                                        boost::intrusive::constant_time_size<false>>;

struct LoopSessions;

class Session final : public SessionHook,
                      public IdleHook,
                      public HeadHook,
                      private Context::Watcher,
                      private PeerWatch::Room {
 public:
  // `loop` holds the sessions of the loop that runs this one; `peer` is the
  // client's address, for the request log.
  Session(boost::asio::ip::tcp::socket socket, boost::asio::any_io_executor strand,
          const Listener& listener, LoopSessions& loop, boost::asio::ip::tcp::endpoint peer);
  ~Session();

  boost::asio::awaitable<void> Run();

  // For a stopping server, on this session's thread. Drain ends the
  // connection if it waits for its next request; a request in progress is
  // answered (with "Connection: close") and then the connection ends.
  void Drain();
  // Past the stop's bound: cancels the request's database work as when the
  // client leaves, and ends the connection without an answer.
  void Abort();
  // For a full server, on this session's thread, for a session in the idle
  // list: ends the kept-alive connection, which waits for no request.
  void Evict();
  // For a full budget, on this session's thread, for a session in the
  // unfinished heads: ends the connection without an answer.
  void Shed();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Waits until `deadline` for the first bytes of the next request; a
  // kept-alive connection waits in the idle list.
  boost::asio::awaitable<bool> WaitForRequest(TimePoint deadline, bool kept_alive);
  // More kept-alive connections wait on this loop than one turn of it takes
  // from the system's readiness queue. A connection's next read is tried at
  // once. On a quiet loop it comes after a turn of the loop, by which the
  // client's next request has often come: the read finds it, where one at
  // once would find nothing and cost a system call more. On a crowded loop
  // such reads would let the quick clients go round again and again while
  // the others' requests wait in that queue for seconds: there the read
  // comes straight after the answer, finds nothing yet, and waits its turn.
  bool Crowded() const;
  // Reads the next request's first bytes on a kept-alive connection, or
  // waits for them until idle_until_, when idle_timer_ ends the wait.
  boost::asio::awaitable<bool> ReadKeptAlive();
  // Arms idle_timer_ unless it is armed already: it fires no later than
  // idle_until_, and once fired looks at the idle wait in progress then.
  void ArmIdleTimer();

  struct HeadRead {
    boost::beast::error_code ec;
    bool over_budget = false;  // refused: the budget had no room for it
    size_t bytes = 0;          // of the head, as read
  };
  // Reads the next request's head into `parser`, taking the read buffer's
  // bytes from the budget as it grows. With no room in the budget, the
  // loop's oldest unfinished head is shed instead; when that is this one,
  // the head is refused.
  boost::asio::awaitable<HeadRead> ReadHead(RequestParser& parser);
  // Makes the bytes this session holds of the budget `bytes`: false when
  // that is more than before and the budget has no room.
  bool Hold(size_t bytes);
  // Answers one parsed request head into res_; false when the target was
  // unusable and a 400 has been written instead.
  boost::asio::awaitable<bool> Dispatch(const RequestParser& parser, TimePoint deadline);
  // The status a request is refused with before any handler sees it: 503
  // when its head finds no room in the byte budget, the parser's answer to
  // a malformed head, 0 for none; nullopt when the client went away or
  // went quiet, which gets no answer.
  std::optional<unsigned> Refusal(const HeadRead& head, const RequestParser& parser);
  // Whether the connection ends once this request's answer is written.
  bool EndsAfterAnswer(const RequestParser& parser) const;
  // Runs the handler chain; the PeerWatch runs beside it from the request's
  // first database wait on. A handler's exception is kept in failure_.
  boost::asio::awaitable<void> Handle(Request& req, TimePoint deadline);
  // Writes the answer unless the request is cut off, and says how its turn
  // ended.
  boost::asio::awaitable<Ending> Answer(const RequestParser& parser, TimePoint deadline,
                                        bool close);
  // The client closed the connection while the request ran (the PeerWatch
  // cancelled it), not the server.
  bool ClientLeft() const;
  // Writes the request's line of the json log format, once its turn that
  // began at `start` has ended (session_log.cpp).
  void LogRequest(const RequestParser& parser, Ending ending, TimePoint start);
  void StartWatching() override;
  // What the request holds, and the bytes read ahead beside it.
  bool ReadAheadTo(size_t bytes) override { return Hold(request_bytes_ + bytes); }
  void WatchEnded() override { watch_ended_.cancel(); }
  boost::asio::awaitable<boost::beast::error_code> Write(unsigned version, bool close,
                                                         bool head_only);
  boost::asio::awaitable<void> WritePlainError(unsigned status);
  boost::asio::awaitable<bool> SkipBody(RequestParser& parser, TimePoint deadline);
  // Gives back the memory that one large request or answer left behind, so
  // that an idle connection holds little (read buffer, answer, head).
  void ReleaseBuffers();

  boost::asio::any_io_executor strand_;  // every step of this connection runs here
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  const Listener& listener_;
  const HttpLimits& limits_;
  LoopSessions& loop_;
  // Kept apart from the listener, which a session that its loop destroys
  // last may outlive; the budget outlives the loops.
  ByteBudget* const budget_;
  size_t held_ = 0;           // bytes held of budget_
  size_t request_bytes_ = 0;  // of them, for the request in progress
  bool shed_ = false;         // Shed: the head in progress is given up
  Context ctx_;
  PeerWatch watch_;
  TimePoint watch_deadline_;
  boost::asio::steady_timer watch_ended_;
  bool idle_ = false;  // waiting for the first bytes of a request
  // One timer for every kept-alive wait of the connection, armed at most
  // once per idle limit rather than once per request. Its handler may run
  // after the session has ended: it reaches the session only while
  // *alive_ holds, which the destructor clears.
  boost::asio::steady_timer idle_timer_;
  TimePoint idle_until_;
  bool idle_timer_set_ = false;
  std::shared_ptr<bool> alive_;
  bool aborted_ = false;        // the server ended this connection (Abort)
  size_t route_ = 0;            // the current request's route, for the metrics
  std::exception_ptr failure_;  // the handler threw; rethrown once the turn is counted
  std::string path_;            // the current request's decoded path
  size_t body_written_ = 0;     // body bytes of the last answer written
  const boost::asio::ip::tcp::endpoint peer_;
  Response res_;
  std::string head_;  // status line and headers, reused across requests
};

// The sessions of one event loop, for one listener.
struct LoopSessions {
  SessionList all;
  IdleList idle;
  HeadList heads;
  size_t idle_waiting = 0;  // kept-alive sessions waiting for a request
  // Connections given to this loop and not ended yet: the one figure that
  // other loops read, to choose where a new connection goes.
  std::atomic<size_t> open{0};

  void clear() {
    all.clear();
    idle.clear();
    heads.clear();
  }
};

}  // namespace tarvelin::front
