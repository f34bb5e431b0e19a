#pragma once
// The two wrappers every request passes through, outermost first: WithCors
// (cross-origin headers; OPTIONS answered here) and WithLogging (one log line
// per request with its elapsed time; the method and path in it escaped and
// capped as log_text.h describes, at 32 and 2048 bytes). The first request
// through WithLogging switches the log to writing in the background.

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
