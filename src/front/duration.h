#pragma once
// The text form of an elapsed time in the request log: exact to the
// nanosecond, in the largest fitting unit below one second (ns, µs, ms) and
// as hours, minutes and seconds from one second on, e.g. 850ns, 1.5µs,
// 12.3456ms, 1m15.5s, 2h3m4.005s. Pure functions, safe from any thread.

#include <chrono>
#include <string>

namespace tarvelin::front {

// Appends the text form of d to out; negative durations get a leading "-".
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

}  // namespace tarvelin::front
