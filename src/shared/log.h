#pragma once
// The service's log: whole lines on standard error, each prefixed with the
// local date and time ("2024/05/01 13:45:07 "). Any thread may call it; lines
// are written whole, in order and never interleaved.
//
// At start-up each line is written before Line returns, so that it is on
// standard error before the service listens. Once serving begins, callers
// never wait for standard error: lines go into a bounded buffer in memory
// and one background thread writes them out. When standard error does not
// keep up and the buffer is full, whole lines are dropped, and a line
// saying how many follows as soon as standard error takes lines again. At
// the process's end, the lines still queued wait for standard error only a
// bounded time: a log nobody reads never keeps the process from ending.
//
// Events too many to log one by one (refused connections) are counted in a
// Tally, which the log reports in a line of its own at most once a second.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "shared/log_queue.h"

namespace tarvelin::log {

// Writes, or queues once serving began, the date-time prefix, text and a
// line feed for standard error. Write failures are ignored: there is
// nowhere left to report them.
void Line(std::string_view text);

// Marks the start of serving: from the first call on, Line only queues and
// the background thread writes. Cheap enough to call for every request.
void WriteInBackground();

// Writes out every line queued so far before it returns, waiting for
// standard error for `within` at most: for the last lines before the process
// ends without running its exit handlers. Lines standard error has not taken
// by then are dropped, and false comes back. A normal exit flushes by itself,
// waiting half a second at most.
bool Flush(std::chrono::milliseconds within);

// Lines dropped since start-up because standard error did not keep up.
uint64_t LinesDropped();

// A count of events of one kind that the log reports in a line of its own,
// at most one a second (see LineTally). Its owner keeps it as long as it
// counts; any thread may Add. The first Add starts the background writer.
class Tally {
 public:
  explicit Tally(TallyWords words);

  void Add() { tally_.Add(); }
  uint64_t total() const { return tally_.total(); }

 private:
  LineTally tally_;
};

// t in the machine's local time zone as "YYYY<sep>MM<sep>DD HH:MM:SS" (year
// of at least four digits, 24-hour clock). The text belongs to the calling
// thread and stays valid until its next call.
std::string_view LocalTime(std::time_t t, char date_sep);

}  // namespace tarvelin::log
