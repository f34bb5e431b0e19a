#pragma once
// The two wrappers every request passes through, outermost first: withCORS
// (cross-origin headers; OPTIONS answered here) and withLogging (one log line
// per request with its elapsed time).

#include "server/handler.h"

namespace tarvelin {

Handler withCORS(Handler next);
Handler withLogging(Handler next);

}  // namespace tarvelin
