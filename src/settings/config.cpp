#include "settings/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shared/whitespace.h"

namespace tarvelin::settings {

namespace {

// Longest line accepted, counted before its line feed (a dropped carriage
// return included). The read buffer holds one such line plus its line feed.
constexpr size_t kMaxLine = 65535;
constexpr size_t kBufferSize = kMaxLine + 1;
// Largest settings file read at all.
constexpr size_t kMaxFileSize = 1 << 20;

std::string_view StripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// Names and values the environment cannot hold are skipped silently. The
// name holds no "=": the line was split at its first one.
bool Storable(std::string_view name, std::string_view value) {
  return !name.empty() && name.find('\0') == std::string_view::npos &&
         value.find('\0') == std::string_view::npos;
}

void ApplyLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#') return;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view name = TrimSpace(line.substr(0, eq));
  const std::string_view value = StripQuotes(TrimSpace(line.substr(eq + 1)));
  if (!Storable(name, value)) return;
  // No overwrite: a variable already present, even blank, wins; so does the
  // first line of the file for a name.
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 0);
}

Error SystemError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(std::strerror(err));
  return Error(std::move(text));
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::string Config::MySqlDsn() const {
  std::string dsn;
  dsn.reserve(db_user.size() + db_pass.size() + db_host.size() + db_port.size() + db_name.size() +
              db_charset.size() + db_parse_time.size() + db_loc.size() + 48);
  dsn.append(db_user).append(":").append(db_pass);
  dsn.append("@tcp(").append(db_host).append(":").append(db_port).append(")/");
  dsn.append(db_name);
  dsn.append("?charset=").append(db_charset);
  dsn.append("&parseTime=").append(db_parse_time);
  dsn.append("&loc=").append(db_loc);
  return dsn;
}

std::string GetEnv(const char* key, std::string_view fallback) {
  const char* raw = ::getenv(key);
  const std::string_view value = TrimSpace(raw == nullptr ? "" : raw);
  return std::string(value.empty() ? fallback : value);
}

Status LoadDotEnv(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. Only a regular
  // file of sane size is read; a device or pipe could feed lines forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SystemError("open", path, errno);
  FileCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return SystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    return Error("read " + path + ": larger than 1 MiB");
  }
  // The file may grow while it is read: one byte past the cap tells.
  size_t left = kMaxFileSize + 1;

  // Lines are handed out of the buffer in place; a partial line moves to the
  // front before the next block is read behind it. A carriage return before
  // the line feed needs no step of its own: trimming removes it.
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  size_t start = 0;
  size_t end = 0;
  for (;;) {
    const std::string_view pending(buf.get() + start, end - start);
    const size_t lf = pending.find('\n');
    if (lf != std::string_view::npos) {
      ApplyLine(pending.substr(0, lf));
      start += lf + 1;
      continue;
    }
    if (start > 0) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == kBufferSize) {
      return Error("read " + path + ": line longer than 65535 bytes");
    }
    const ssize_t n = ::read(fd, buf.get() + end, std::min(kBufferSize - end, left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (n == 0) break;
    end += static_cast<size_t>(n);
    left -= static_cast<size_t>(n);
    if (left == 0) return Error("read " + path + ": larger than 1 MiB");
  }
  if (end > start) ApplyLine(std::string_view(buf.get() + start, end - start));
  return Status();
}

Result<Config> Load(const std::string& env_path) {
  if (!env_path.empty()) {
    (void)LoadDotEnv(env_path);  // a missing or partly read file is no error
  }
  Config cfg;
  cfg.app_port = GetEnv("APP_PORT", "8095");
  cfg.db_host = GetEnv("DB_HOST", "127.0.0.1");
  cfg.db_port = GetEnv("DB_PORT", "3306");
  cfg.db_name = GetEnv("DB_NAME", "");
  cfg.db_user = GetEnv("DB_USER", "");
  cfg.db_pass = GetEnv("DB_PASS", "");
  cfg.db_charset = GetEnv("DB_CHARSET", "utf8mb4");
  cfg.db_parse_time = GetEnv("DB_PARSE_TIME", "true");
  cfg.db_loc = GetEnv("DB_LOC", "Asia%2FBangkok");
  if (cfg.db_name.empty()) return Error("DB_NAME is required");
  if (cfg.db_user.empty()) return Error("DB_USER is required");
  return cfg;
}

}  // namespace tarvelin::settings
