#pragma once
// The service's log: whole lines on standard error, each prefixed with the
// local date and time ("2024/05/01 13:45:07 "). Any thread may call it; lines
// are written whole, in order and never interleaved.
//
// In the json format (LOG_FORMAT=json) every line is one JSON object
// instead, without a prefix: {"time":"2024-05-01T13:45:07.123+07:00",
// "message":"..."} for the service's own lines, and the objects that the
// request log forms itself (Record).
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

enum class Format { kText, kJson };

// Sets the format of every line from here on; start-up calls it once,
// before it logs and before other threads run.
void SetFormat(Format format);
Format format();

// Writes, or queues once serving began, the date-time prefix, text and a
// line feed for standard error; in the json format, the object with the
// time and text as its message. Write failures are ignored: there is
// nowhere left to report them.
void Line(std::string_view text);

// Writes, or queues, `object`, a JSON object formed whole by the caller
// (its "time" included), as one line: for the json format's request lines.
void Record(std::string_view object);

// Appends t in the machine's local time zone as RFC 3339 with milliseconds
// and the zone's offset, "2024-05-01T13:45:07.123+07:00".
void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t);

// Appends the json format's line for a message of the service's own,
// {"time":"...","message":"..."}, without a line feed.
void AppendMessageObject(std::string& out, std::string_view message,
                         std::chrono::system_clock::time_point t);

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
