// The input is a settings file, optionally preceded by environment lines:
//
//   NAME=value lines set in the environment before loading, one per line
//   "*N" lines     put N blanks in front of the file, to reach the limit
//                  of 65,535 bytes a line that the fuzzer's short inputs miss
//   a NUL byte     then the file's bytes, to the end of the input
//
// (no NUL: the whole input is the file). LoadDotEnv and Load read the file
// from a regular temporary file. Afterwards the environment must hold
// exactly what the rules give: every variable that was set before is
// unchanged, and each line the rules apply sets its name to the first value
// seen for it. Load must also give the nine settings the environment then
// holds, trimmed, with their defaults.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "check.h"
#include "settings/config.h"

extern char** environ;

namespace tarvelin::fuzz {
namespace {

constexpr size_t kMaxLine = 65535;
constexpr size_t kMaxPadding = kMaxLine + 16;

using Env = std::map<std::string, std::string>;

// The UTF-8 forms of the characters with the Unicode White_Space property
// beyond ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool AsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white space at the front (or back) of s, or 0. Matching
// encodings at the back is safe: no valid character ends inside one.
size_t SpaceAt(std::string_view s, bool back) {
  if (s.empty()) return 0;
  if (AsciiSpace(back ? s.back() : s.front())) return 1;
  if (static_cast<unsigned char>(back ? s.back() : s.front()) < 0x80) return 0;
  for (std::string_view space : kWideSpaces) {
    if (back ? s.ends_with(space) : s.starts_with(space)) return space.size();
  }
  return 0;
}

// s without white space at either end.
std::string_view Trim(std::string_view s) {
  while (const size_t n = SpaceAt(s, false)) s.remove_prefix(n);
  while (const size_t n = SpaceAt(s, true)) s.remove_suffix(n);
  return s;
}

std::string_view StripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// Applies one line the way the settings file's rules read it: comments and
// lines without "=" do nothing, names and values are trimmed, values lose
// their quotes at both ends, and what the environment cannot hold is
// skipped. An existing name, from the environment or an earlier line, wins.
void ApplyLine(std::string_view line, Env& env) {
  line = Trim(line);
  if (line.empty() || line.front() == '#') return;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view name = Trim(line.substr(0, eq));
  const std::string_view value = StripQuotes(Trim(line.substr(eq + 1)));
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      value.find('\0') != std::string_view::npos) {
    return;
  }
  env.emplace(name, value);
}

// Applies the file to env line by line; false when a line longer than the
// limit stopped the reading.
bool ApplyFile(std::string_view file, Env& env) {
  for (;;) {
    const size_t lf = file.find('\n');
    const std::string_view line = file.substr(0, lf);
    if (line.size() > kMaxLine) return false;
    ApplyLine(line, env);
    if (lf == std::string_view::npos) return true;
    file.remove_prefix(lf + 1);
  }
}

Env CurrentEnv() {
  Env env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t eq = text.find('=');
    FUZZ_CHECK(eq != std::string_view::npos, "environment entry without \"=\": " + Show(text));
    const bool fresh = env.emplace(text.substr(0, eq), text.substr(eq + 1)).second;
    FUZZ_CHECK(fresh, "environment holds a name twice: " + Show(text));
  }
  return env;
}

std::string ShowEnv(const Env& env) {
  std::string out;
  for (const auto& [name, value] : env) out.append(Show(name)).append("=").append(Show(value)).append(" ");
  return out;
}

void CheckEnv(const Env& want, std::string_view file, std::string_view when) {
  const Env got = CurrentEnv();
  FUZZ_CHECK(got == want, std::string(when) + " the environment is " + ShowEnv(got) +
                              "\n  want " + ShowEnv(want) + "\n  file " + Show(file));
}

// The strings of the variables set since the last ClearEnv; see setenv below.
std::deque<std::string> env_strings;

void ClearEnv() {
  ::clearenv();
  env_strings.clear();
}

void SetEnv(const Env& env) {
  ClearEnv();
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
}

std::string Setting(const Env& env, const std::string& name, std::string_view fallback) {
  const auto it = env.find(name);
  const std::string_view value = it == env.end() ? "" : Trim(it->second);
  return std::string(value.empty() ? fallback : value);
}

void CheckLoad(const Result<settings::Config>& got, const Env& env) {
  settings::Config want;
  want.app_port = Setting(env, "APP_PORT", "8095");
  want.db_host = Setting(env, "DB_HOST", "127.0.0.1");
  want.db_port = Setting(env, "DB_PORT", "3306");
  want.db_name = Setting(env, "DB_NAME", "");
  want.db_user = Setting(env, "DB_USER", "");
  want.db_pass = Setting(env, "DB_PASS", "");
  want.db_charset = Setting(env, "DB_CHARSET", "utf8mb4");
  want.db_parse_time = Setting(env, "DB_PARSE_TIME", "true");
  want.db_loc = Setting(env, "DB_LOC", "Asia%2FBangkok");
  if (want.db_name.empty() || want.db_user.empty()) {
    const std::string_view error = want.db_name.empty() ? "DB_NAME is required" : "DB_USER is required";
    FUZZ_CHECK(!got.ok() && got.error().text() == error,
               "Load gave " + (got.ok() ? std::string("settings") : Show(got.error().text())) +
                   ", want " + Show(error));
    return;
  }
  FUZZ_CHECK(got.ok(), "Load failed: " + Show(got.error().text()));
  const settings::Config& c = got.value();
  FUZZ_CHECK(c.app_port == want.app_port && c.db_host == want.db_host && c.db_port == want.db_port &&
                 c.db_name == want.db_name && c.db_user == want.db_user && c.db_pass == want.db_pass &&
                 c.db_charset == want.db_charset && c.db_parse_time == want.db_parse_time &&
                 c.db_loc == want.db_loc,
             "Load gave " + Show(c.MySqlDsn()) + ", want " + Show(want.MySqlDsn()));
}

// The file the loader reads: one regular file, rewritten for every input.
std::string file_path;
int file_fd = -1;

void RemoveFile() { ::unlink(file_path.c_str()); }

void WriteFile(std::string_view padding_and_file) {
  FUZZ_CHECK(::ftruncate(file_fd, 0) == 0, std::string("ftruncate failed"));
  FUZZ_CHECK(::pwrite(file_fd, padding_and_file.data(), padding_and_file.size(), 0) ==
                 static_cast<ssize_t>(padding_and_file.size()),
             std::string("pwrite failed"));
}

}  // namespace
}  // namespace tarvelin::fuzz

// glibc's setenv keeps every "NAME=value" string it has made until the
// process ends, which over millions of inputs outgrows any memory limit.
// This one, which the loader calls instead, keeps the same contract but
// hands putenv strings that ClearEnv frees with the rest of the input's
// environment.
extern "C" int setenv(const char* name, const char* value, int overwrite) noexcept {
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (overwrite == 0 && ::getenv(name) != nullptr) return 0;
  std::string& entry = tarvelin::fuzz::env_strings.emplace_back(name);
  entry.append("=").append(value);
  return ::putenv(entry.data());
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tarvelin::fuzz;
  // Memory-backed /dev/shm makes the rewrite and reads of each run several
  // times cheaper than a disk; TMPDIR, when set, still decides.
  const char* dir = ::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  file_path = std::string(dir) + "/tarvelin-fuzz-env.XXXXXX";
  file_fd = ::mkstemp(file_path.data());
  if (file_fd < 0) {
    std::perror("mkstemp");
    std::exit(1);
  }
  std::atexit(RemoveFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelin::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  std::string_view head = nul == std::string_view::npos ? "" : input.substr(0, nul);
  const std::string_view tail = nul == std::string_view::npos ? input : input.substr(nul + 1);

  Env before;
  size_t padding = 0;
  while (!head.empty()) {
    const size_t lf = head.find('\n');
    const std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (line.starts_with('*')) {
      size_t n = 0;
      for (char c : line.substr(1)) {
        if (c < '0' || c > '9') break;
        n = std::min(n * 10 + static_cast<size_t>(c - '0'), kMaxPadding);
      }
      padding += n;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    before[std::string(line.substr(0, eq))] = line.substr(eq + 1);
  }
  std::string file(std::min(padding, kMaxPadding), ' ');
  file.append(tail);
  WriteFile(file);

  Env want = before;
  const bool complete = ApplyFile(file, want);

  SetEnv(before);
  const tarvelin::Status status = tarvelin::settings::LoadDotEnv(file_path);
  FUZZ_CHECK(status.ok() == complete,
             "loadDotEnv " + (status.ok() ? std::string("read all") : status.error().text()) +
                 " of " + Show(file));
  CheckEnv(want, file, "after loadDotEnv");

  SetEnv(before);
  const tarvelin::Result<tarvelin::settings::Config> loaded = tarvelin::settings::Load(file_path);
  CheckEnv(want, file, "after Load");
  CheckLoad(loaded, want);
  ClearEnv();
  return 0;
}
