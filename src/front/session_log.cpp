// A session's line in the request log's json format: once a request's turn
// is over, its ending is known, and with it the cause of a cut-off.

#include <exception>
#include <string>

#include "front/duration.h"
#include "front/request_log.h"
#include "front/request_parser.h"
#include "front/session.h"
#include "shared/log.h"

namespace tarvelin::front {

namespace {

// The message of a handler's exception.
std::string_view WhatOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();  // lives as long as `failure`
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

}  // namespace

void Session::LogRequest(const RequestParser& parser, Ending ending, TimePoint start) {
  // A cut-off's cause and the line are built in one buffer per thread each,
  // used only until log::Record.
  thread_local std::string cut_off;
  thread_local std::string line;
  std::string& cause = cut_off;
  cause.clear();
  switch (ending) {
    case Ending::kAnswered:
      break;
    case Ending::kWriteTimeout:
      cause = "HTTP_WRITE_TIMEOUT (";
      AppendDuration(cause, limits_.write_response);
      cause += ") passed before the answer was written";
      break;
    case Ending::kShutdown:
      cause = "the service stopped: SHUTDOWN_TIMEOUT passed before the answer was written";
      break;
    case Ending::kClientGone:
      cause = "the client closed the connection before the answer";
      break;
    case Ending::kException:
      cause.append("the handler threw: ").append(WhatOf(failure_));
      break;
  }
  RequestLine entry;
  entry.time = std::chrono::system_clock::now();
  entry.method = parser.method();
  entry.path = path_;
  entry.ending = ending;
  entry.status = res_.status;
  entry.duration = std::chrono::steady_clock::now() - start;
  entry.bytes = ending == Ending::kAnswered ? body_written_ : 0;
  entry.client = &peer_;
  entry.request_id = res_.log.request_id;
  // An answer's cause is the handler's, for a failure only.
  entry.cause = ending != Ending::kAnswered ? std::string_view(cause)
                : res_.status >= 500        ? std::string_view(res_.log.cause)
                                            : std::string_view();
  line.clear();
  AppendRequestLine(line, entry);
  log::Record(line);
}

}  // namespace tarvelin::front
