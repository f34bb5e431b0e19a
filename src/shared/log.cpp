#include "shared/log.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
  size_t year_digits = 0;  // the first separator follows the year
};

thread_local TimeCache tl_time;

void Refresh(TimeCache& c, std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) tm = std::tm{};  // out of range
  const long long year = 1900LL + tm.tm_year;
  const int year_digits = std::snprintf(c.text, sizeof(c.text), "%04lld", year);
  const int n = std::snprintf(c.text + year_digits, sizeof(c.text) - year_digits,
                              "-%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  c.year_digits = static_cast<size_t>(year_digits);
  c.size = c.year_digits + static_cast<size_t>(n);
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

std::string_view LineHead() { return LocalTime(std::time(nullptr), '/'); }

// Writes all n bytes to standard error, waiting while it is full (also when
// someone made it non-blocking). False when it takes no more.
bool WriteAll(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pfd{STDERR_FILENO, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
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
// a line.
void WriteStderr(std::string_view lines) {
  static const bool whole = StderrIsFile();
  while (!lines.empty()) {
    size_t n = lines.size();
    if (!whole && n > PIPE_BUF) {
      size_t end = lines.rfind('\n', PIPE_BUF - 1);
      if (end == std::string_view::npos) end = lines.find('\n');
      n = end == std::string_view::npos ? lines.size() : end + 1;
    }
    if (!WriteAll(lines.data(), n)) return;
    lines.remove_prefix(n);
  }
}

// Room for lines while standard error is slow: at a request line of about
// 100 bytes, some 10,000 requests' worth per half.
constexpr size_t kHalfBytes = 1 << 20;

LineQueue& Queue() {
  // Never destroyed: any thread may log until the process ends. What is
  // still queued at a normal exit is written out by the exit handler.
  static LineQueue* const queue = [] {
    auto* q = new LineQueue(kHalfBytes, LineHead, WriteStderr);
    std::atexit([] { Queue().Flush(); });
    return q;
  }();
  return *queue;
}

}  // namespace

void Line(std::string_view text) { Queue().Push(text); }

void WriteInBackground() { Queue().Start(); }

void Flush() { Queue().Flush(); }

}  // namespace tarvelin::log
