#include "server/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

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

std::mutex g_write_mu;

void WriteAll(const char* p, size_t n) {
  std::lock_guard<std::mutex> lock(g_write_mu);
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void AppendLocalTime(std::string& out, std::time_t t, char date_sep) {
  TimeCache& c = tl_time;
  if (!c.valid || c.second != t) Refresh(c, t);
  const size_t start = out.size();
  out.append(c.text, c.size);
  out[start + c.year_digits] = date_sep;
  out[start + c.year_digits + 3] = date_sep;
}

void Line(std::string_view text) {
  std::string line;
  line.reserve(sizeof(TimeCache::text) + 2 + text.size());
  AppendLocalTime(line, std::time(nullptr), '/');
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  WriteAll(line.data(), line.size());
}

}  // namespace tarvelin::log
