#pragma once
// The two wrappers every request passes through, outermost first: WithCors
// (cross-origin headers; OPTIONS answered here) and WithLogging (one log line
// per request with its elapsed time; the method and path in it escaped and
// capped as log_text.h describes, at 32 and 2048 bytes). The first request
// through WithLogging switches the log to writing in the background.

#include "front/handler.h"

namespace tarvelin::front {

Handler WithCors(Handler next);
Handler WithLogging(Handler next);

}  // namespace tarvelin::front
