#include "shared/log.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "shared/json_writer.h"
#include "shared/log_queue.h"

namespace tarvelin::log {

namespace {

// The formatted local time of one second, kept per thread: localtime_r
// takes a process-wide lock in glibc, so it runs at most once a second per
// thread. The date separators are filled in on each use.
struct TimeCache {
  std::time_t second = 0;
  bool valid = false;
  char text[40];  // "YYYY-MM-DD HH:MM:SS", the year possibly longer
  size_t size = 0;
  size_t year_digits = 0;   // the first separator follows the year
  long offset_seconds = 0;  // east of UTC
};

thread_local TimeCache tl_time;

void Refresh(TimeCache& c, std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) tm = std::tm{};  // out of range
  const long long year = 1900LL + tm.tm_year;
  const int year_digits = std::snprintf(c.text, sizeof(c.text), "%04lld", year);
  const int n =
      std::snprintf(c.text + year_digits, sizeof(c.text) - year_digits, "-%02d-%02d %02d:%02d:%02d",
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  c.year_digits = static_cast<size_t>(year_digits);
  c.size = c.year_digits + static_cast<size_t>(n);
  c.offset_seconds = tm.tm_gmtoff;
  c.second = t;
  c.valid = true;
}

}  // namespace

std::string_view LocalTime(std::time_t t, char date_sep) {
  TimeCache& c = tl_time;
  if (!c.valid || c.second != t) Refresh(c, t);
  c.text[c.year_digits] = date_sep;
  c.text[c.year_digits + 3] = date_sep;
  return std::string_view(c.text, c.size);
}

namespace {

void AppendTwoDigits(std::string& out, long v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t) {
  const long long ms_since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Whole seconds toward the past, so that a time before 1970 keeps its
  // milliseconds positive.
  long long ms = ms_since_epoch % 1000;
  std::time_t second = static_cast<std::time_t>(ms_since_epoch / 1000);
  if (ms < 0) {
    ms += 1000;
    --second;
  }
  const std::string_view date_time = LocalTime(second, '-');
  const size_t at = out.size();
  out.append(date_time);
  out[at + tl_time.year_digits + 6] = 'T';  // the blank after "-MM-DD"
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  AppendTwoDigits(out, static_cast<long>(ms));
  const long offset_minutes = tl_time.offset_seconds / 60;
  out.push_back(offset_minutes < 0 ? '-' : '+');
  AppendTwoDigits(out, std::labs(offset_minutes) / 60);
  out.push_back(':');
  AppendTwoDigits(out, std::labs(offset_minutes) % 60);
}

void AppendMessageObject(std::string& out, std::string_view message,
                         std::chrono::system_clock::time_point t) {
  out.append("{\"time\":\"");
  AppendRfc3339(out, t);
  out.append("\",\"message\":");
  AppendJsonString(out, message);
  out.push_back('}');
}

namespace {

std::string_view LineHead() { return LocalTime(std::time(nullptr), '/'); }

using Clock = LineQueue::Clock;

// Waits until standard error takes bytes or `until` passes; false then.
bool WaitWritable(Clock::time_point until) {
  pollfd pfd{STDERR_FILENO, POLLOUT, 0};
  for (;;) {
    int wait_ms = -1;
    if (until != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    const int ready = ::poll(&pfd, 1, wait_ms);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Writes all n bytes to standard error, waiting while it is full (also when
// someone made it non-blocking), until `until` at most. False when it takes
// no more or time ran out.
bool WriteAll(const char* p, size_t n, Clock::time_point until) {
  const bool bounded = until != Clock::time_point::max();
  while (n > 0) {
    // With a deadline, a write starts only once the output has room, so
    // that a blocking descriptor does not hold it past the deadline.
    if (bounded && !WaitWritable(until)) return false;
    const ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitWritable(until)) return false;
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool StderrIsFile() {
  struct stat st;
  return ::fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

// Writes whole lines. A file takes any write whole, so a batch goes out in
// one call. Anything else gets pieces of at most PIPE_BUF bytes that end at
// a line end (a longer line goes alone): a pipe takes each such piece in one
// go, so whatever other processes write to the same pipe never lands inside
// a line, and a pipe with room for one piece never blocks its write.
bool WriteStderr(std::string_view lines, Clock::time_point until) {
  static const bool whole = StderrIsFile();
  while (!lines.empty()) {
    size_t n = lines.size();
    if (!whole && n > PIPE_BUF) {
      size_t end = lines.rfind('\n', PIPE_BUF - 1);
      if (end == std::string_view::npos) end = lines.find('\n');
      n = end == std::string_view::npos ? lines.size() : end + 1;
    }
    if (!WriteAll(lines.data(), n, until)) return false;
    lines.remove_prefix(n);
  }
  return true;
}

// Room for lines while standard error is slow: at a request line of about
// 100 bytes, some 10,000 requests' worth per half.
constexpr size_t kHalfBytes = 1 << 20;
// How long a normal exit waits for standard error to take the last lines.
constexpr auto kLastLinesWait = std::chrono::milliseconds(500);

// Set once at start-up, before any other thread runs; read by every line.
std::atomic<bool> g_json{false};

// The log's own lines (dropped lines, tallies) in the format in force.
void Notice(std::string& out, std::string_view message) {
  if (g_json.load(std::memory_order_relaxed)) {
    AppendMessageObject(out, message, std::chrono::system_clock::now());
  } else {
    out.append(LineHead()).append(" ").append(message);
  }
}

LineQueue& Queue() {
  // Never destroyed: any thread may log until the process ends. What is
  // still queued at a normal exit is written out by the exit handler.
  static LineQueue* const queue = [] {
    auto* q = new LineQueue(kHalfBytes, LineHead, WriteStderr, Notice);
    // A reader that never reads must not keep the process from ending.
    std::atexit([] { Queue().Flush(Clock::now() + kLastLinesWait); });
    return q;
  }();
  return *queue;
}

}  // namespace

void SetFormat(Format format) { g_json.store(format == Format::kJson, std::memory_order_relaxed); }

Format format() { return g_json.load(std::memory_order_relaxed) ? Format::kJson : Format::kText; }

void Line(std::string_view text) {
  if (!g_json.load(std::memory_order_relaxed)) {
    Queue().Push(text);
    return;
  }
  // Formed in one buffer per thread, used only between here and the queue.
  thread_local std::string object;
  object.clear();
  AppendMessageObject(object, text, std::chrono::system_clock::now());
  Queue().PushWhole(object);
}

void Record(std::string_view object) { Queue().PushWhole(object); }

void WriteInBackground() { Queue().Start(); }

bool Flush(std::chrono::milliseconds within) { return Queue().Flush(Clock::now() + within); }

uint64_t LinesDropped() { return Queue().dropped_total(); }

Tally::Tally(TallyWords words) : tally_(Queue(), std::move(words)) {}

}  // namespace tarvelin::log
