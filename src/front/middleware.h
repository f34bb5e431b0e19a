#pragma once
// The two wrappers every request passes through, outermost first: WithCors
// (cross-origin headers; OPTIONS answered here) and WithLogging (one log line
// per request; the method and path in it escaped and capped as log_text.h
// describes, at 32 and 2048 bytes). The first request through WithLogging
// switches the log to writing in the background.
//
// WithLogging takes the log's format in force when it is made. In the text
// format it writes "METHOD PATH TIME" with the handler's elapsed time once
// the handler returns. In the json format it gives the request its id (the
// caller's sane X-Request-Id, or a new one), echoes it in the answer's
// X-Request-Id header, and leaves the line to the session, which knows how
// the request ended only after writing the answer (front/request_log.h).

#include <string_view>
#include <utility>

#include "front/handler.h"

namespace tarvelin::front {

// The cross-origin headers of every answer that passes WithCors, in order;
// the public port's own 503 at the connection cap carries them too.
inline constexpr std::pair<std::string_view, std::string_view> kCorsHeaders[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
};

Handler WithCors(Handler next);
Handler WithLogging(Handler next);

}  // namespace tarvelin::front
