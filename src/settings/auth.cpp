#include "settings/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "settings/config.h"

namespace tarvelin::settings {

namespace {

constexpr const char* kKeyFile = "AUTH_JWT_KEY_FILE";

Error KeyFileError(const std::string& path, std::string_view what) {
  std::string text(kKeyFile);
  text.append(": ").append(path).append(": ").append(what);
  return Error(std::move(text), Error::Kind::kInvalidArgument);
}

// The whole file, read once: a regular file of 1 byte to kMaxKeyFileBytes.
// O_NONBLOCK keeps a FIFO named by mistake from holding up start-up.
Result<std::string> ReadKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return KeyFileError(path, std::strerror(errno));
  std::string text;
  std::optional<Error> err;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = KeyFileError(path, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = KeyFileError(path, "not a regular file");
  } else {
    // One byte past the cap tells a file that grew since fstat.
    text.resize(kMaxKeyFileBytes + 1);
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = KeyFileError(path, std::strerror(errno));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (err) return *err;
  if (text.empty()) return KeyFileError(path, "empty");
  if (text.size() > kMaxKeyFileBytes) return KeyFileError(path, "larger than 64 KiB");
  return text;
}

Error WithoutKey(const char* name) {
  return Error(std::string(name) + ": set without AUTH_JWT_KEY_FILE, which turns the check on",
               Error::Kind::kInvalidArgument);
}

}  // namespace

Result<AuthSettings> LoadAuth() {
  AuthSettings a;
  a.key_file = GetEnv(kKeyFile, "");
  a.partner_claim = GetEnv("AUTH_PARTNER_CLAIM", a.partner_claim);
  a.audience = GetEnv("AUTH_AUDIENCE", "");
  a.issuer = GetEnv("AUTH_ISSUER", "");
  if (!a.enabled() && !a.audience.empty()) return WithoutKey("AUTH_AUDIENCE");
  if (!a.enabled() && !a.issuer.empty()) return WithoutKey("AUTH_ISSUER");
  if (!a.enabled()) return a;
  Result<std::string> text = ReadKeyFile(a.key_file);
  if (!text) return text.error();
  a.key_text = std::move(text).value();
  return a;
}

}  // namespace tarvelin::settings
