#include "admin/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

namespace tarvelin::admin {

namespace {

std::string ReadSmallFile(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Entries of /proc/self/fd, less the one this count itself opens.
long OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;
}

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
double BootTime() {
  std::istringstream in(ReadSmallFile("/proc/stat"));
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  // Fields of /proc/self/stat after the command name, which may hold
  // spaces and ends at the last ')'.
  const std::string stat = ReadSmallFile("/proc/self/stat");
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0, start_ticks = 0, vsize = 0, rss_pages = 0;
    // Field 3 (state) is the first here; utime is 14, stime 15, starttime
    // 22, vsize 23, rss 24.
    for (int i = 3; i <= 24 && in >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
      if (i == 22) start_ticks = std::stod(field);
      if (i == 23) vsize = std::stod(field);
      if (i == 24) rss_pages = std::stod(field);
    }
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    f.cpu_seconds = (utime + stime) / ticks;
    f.start_time_seconds = BootTime() + start_ticks / ticks;
    f.virtual_memory_bytes = vsize;
    f.resident_memory_bytes = rss_pages * page;
  }
  if (const long fds = OpenDescriptors(); fds >= 0) {
    f.open_fds = static_cast<double>(fds);
  }
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    f.max_fds = static_cast<double>(lim.rlim_cur);
  }
  return f;
}

}  // namespace tarvelin::admin
