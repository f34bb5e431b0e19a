#include "database/timezone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvelin::database {

namespace {

constexpr size_t kMaxNameLength = 255;

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '_' || c == '-' || c == '+' || c == '.';
}

// Only relative names of plain segments inside the zone directory: no
// absolute path, no "..", no empty segment.
bool SafeZoneName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name.front() == '/' || name.back() == '/') return false;
  if (name.find("//") != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (!NameChar(c)) return false;
  }
  return true;
}

bool IsTzifFile(const std::string& path) {
  // O_NONBLOCK: a FIFO planted in the directory must not stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    char magic[4];
    ssize_t n;
    do {
      n = ::read(fd, magic, sizeof magic);
    } while (n < 0 && errno == EINTR);
    ok = n == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic, "TZif", sizeof magic) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool ZoneExists(std::string_view name, const std::string& zoneinfo_dir) {
  if (name == "UTC" || name == "Local") return true;
  if (!SafeZoneName(name)) return false;
  std::string path;
  path.reserve(zoneinfo_dir.size() + 1 + name.size());
  path.append(zoneinfo_dir).append("/").append(name);
  return IsTzifFile(path);
}

}  // namespace tarvelin::database
