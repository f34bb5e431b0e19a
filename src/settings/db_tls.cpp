#include "settings/db_tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "settings/config.h"

namespace tarvelin::settings {

namespace {

std::optional<TlsMode> ParseMode(const std::string& text) {
  if (text == "disabled") return TlsMode::kDisabled;
  if (text == "required") return TlsMode::kRequired;
  if (text == "verify-ca") return TlsMode::kVerifyCa;
  if (text == "verify-identity") return TlsMode::kVerifyIdentity;
  return std::nullopt;
}

// The client library reads the files only when a connection opens: a path
// that cannot be read is found here instead, at start-up, with its reason.
std::optional<Error> Unreadable(const char* name, const std::string& path) {
  const std::string prefix = std::string(name) + ": cannot read \"" + path + "\": ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error(prefix + std::strerror(errno));
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return Error(prefix + "not a regular file");
  return std::nullopt;
}

// Which files each mode takes: a CA only where it is checked against, so
// that a CA set for a mode that would ignore it is refused, not trusted in
// vain; a client pair with any mode that encrypts.
std::optional<Error> CheckPairs(const DbTls& tls) {
  const bool verifies = tls.mode == TlsMode::kVerifyCa || tls.mode == TlsMode::kVerifyIdentity;
  if (verifies && tls.ca.empty()) {
    return Error("DB_TLS_CA: required when DB_TLS is verify-ca or verify-identity");
  }
  if (!verifies && !tls.ca.empty()) {
    return Error(tls.enabled() ? "DB_TLS_CA: set, but DB_TLS=required checks no certificate "
                                 "(verify-ca checks it against this CA)"
                               : "DB_TLS_CA: set, but DB_TLS is disabled (the link is plain text)");
  }
  if (!tls.enabled() && (!tls.cert.empty() || !tls.key.empty())) {
    return Error(std::string(tls.cert.empty() ? "DB_TLS_KEY" : "DB_TLS_CERT") +
                 ": set, but DB_TLS is disabled (the link is plain text)");
  }
  if (tls.cert.empty() != tls.key.empty()) {
    return Error(tls.cert.empty() ? "DB_TLS_KEY: set without DB_TLS_CERT"
                                  : "DB_TLS_CERT: set without DB_TLS_KEY");
  }
  return std::nullopt;
}

}  // namespace

Result<DbTls> LoadDbTls() {
  DbTls tls;
  const std::string mode = GetEnv("DB_TLS", "disabled");
  const std::optional<TlsMode> parsed = ParseMode(mode);
  if (!parsed) {
    return Error("DB_TLS: invalid mode \"" + mode +
                 "\" (disabled, required, verify-ca or verify-identity)");
  }
  tls.mode = *parsed;
  tls.ca = GetEnv("DB_TLS_CA", "");
  tls.cert = GetEnv("DB_TLS_CERT", "");
  tls.key = GetEnv("DB_TLS_KEY", "");
  if (std::optional<Error> err = CheckPairs(tls)) return *err;
  const std::pair<const char*, const std::string*> files[] = {
      {"DB_TLS_CA", &tls.ca}, {"DB_TLS_CERT", &tls.cert}, {"DB_TLS_KEY", &tls.key}};
  for (const auto& [name, path] : files) {
    if (path->empty()) continue;
    if (std::optional<Error> err = Unreadable(name, *path)) return *err;
  }
  return tls;
}

}  // namespace tarvelin::settings
