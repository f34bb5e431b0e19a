/*
 * Runs the service as a child process for integration tests and gives them the means to drive and
 * observe it. Test settings come from the environment and are merged into the child's own
 * environment; start-up then waits until the service's port accepts a connection. Tests talk to it
 * over plain sockets, either through a client that records test failures or through quiet
 * functions that just return a result, for tests where broken connections are expected. What the
 * service does inside is read from outside: its log files, its /proc entries and the kernel's TCP
 * tables. Waiting is mostly done by short polls against a steady-clock deadline, so a hung service
 * ends in a failed test, not a hung run.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#ifndef TARVELIN_BINARY
#error "TARVELIN_BINARY must name the service binary"
#endif

namespace tarvelin::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An unset and an empty variable are treated alike: the running test is marked failed, but the
// call still returns, with an empty string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: run the tests through scripts/test";
    return std::string();
  }
  return v;
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The environment is read once, on the first call; later changes to the variables have no effect.
// A static local's initialization is thread-safe, so load threads may call this too.
const TestDb& TestDb::Get() {
  static const TestDb db = [] {
    TestDb d;
    d.host = Env("TARVELIN_TEST_DB_HOST");
    d.port = Env("TARVELIN_TEST_DB_PORT");
    d.name = Env("TARVELIN_TEST_DB_NAME");
    d.slow_name = Env("TARVELIN_TEST_SLOW_DB_NAME");
    d.odd_name = Env("TARVELIN_TEST_ODD_DB_NAME");
    d.user = Env("TARVELIN_TEST_DB_USER");
    d.pass = Env("TARVELIN_TEST_DB_PASS");
    d.fixture_user = Env("TARVELIN_TEST_FIXTURE_USER");
    d.fixture_pass = Env("TARVELIN_TEST_FIXTURE_PASS");
    d.ctl = Env("TARVELIN_TEST_DB_CTL");
    return d;
  }();
  return db;
}

// Returns a fresh map, so a caller can overwrite or add entries for one test without touching the
// shared settings. The service gets the ordinary user, not the fixture user.
std::map<std::string, std::string> TestDb::ServiceEnv(const std::string& app_port) const {
  // Two event loops whatever the machine, so that requests and database
  // connections cross between loops in every test.
  return {{"APP_PORT", app_port}, {"DB_HOST", host}, {"DB_PORT", port},
          {"DB_NAME", name},      {"DB_USER", user}, {"DB_PASS", pass},
          {"APP_EVENT_LOOPS", "2"}};
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero. A
// slow condition can overrun the limit, since the deadline is looked at only between calls.
bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int FreePort() {
  // Never the same port twice: a test that takes two before binding either
  // (the service's port and its admin port) would have them clash.
  static std::mutex mu;
  // Lives as long as the test process and only grows, so a port is not reused by a later test in
  // the same run either.
  static std::set<int> handed_out;
  const std::lock_guard<std::mutex> lock(mu);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below then writes the chosen one back
    // into the same struct. The socket is closed before returning so that the service can bind the
    // port itself.
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const int port = ntohs(a.sin_port);
    // insert reports false in `second` for a port already handed out, and the loop then asks the
    // kernel for another.
    if (handed_out.insert(port).second) return port;
  }
}

// The process is killed and reaped before its directory is removed, so it can no longer create
// files there during the removal.
ServerProcess::~ServerProcess() {
  Kill();
  if (stderr_read_ >= 0) ::close(stderr_read_);
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Launches the binary in a new temporary directory, which holds the optional .env file and the
// captured output. The environment is built from scratch, so a variable set in the developer's
// shell reaches the service only if it is listed here. Returning means the fork succeeded, not
// that the service is ready; StartServing adds that wait.
void ServerProcess::Start(const std::map<std::string, std::string>& env,
                          const std::optional<std::string>& dot_env,
                          const std::vector<std::string>& args) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tarvelin-it-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  if (dot_env) std::ofstream(dir_ + "/.env", std::ios::binary) << *dot_env;

  std::vector<std::string> vars;
  if (const char* path = std::getenv("PATH")) vars.push_back(std::string("PATH=") + path);
  // The sanitizer settings of the test run apply to the service too.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TZ"}) {
    const char* v = std::getenv(keep);
    // A value given by the caller wins; adding the inherited one as well would put the same name
    // into the environment twice.
    if (v != nullptr && env.count(keep) == 0) vars.push_back(std::string(keep) + "=" + v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);

  const std::string log = dir_ + "/stderr.log";
  const std::string out = dir_ + "/stdout.log";
  // The first element becomes argv[0], the program name by convention; the caller's arguments
  // follow it.
  std::vector<std::string> argv_texts{TARVELIN_BINARY};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    // Holds bare pointers into the strings of `vars`, which stay alive in the child until execve
    // replaces it. execve needs the closing null pointer to find the end of the list.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    // The working directory becomes the temporary one, so relative paths resolve there. _exit is
    // used in the child because exit would run the test process's handlers and flush its buffers a
    // second time.
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    // A pipe made by PipeStderr takes the place of the log file. In that case no stderr.log is
    // created and LogLines finds nothing. dup2 does not copy the close-on-exec flag, so descriptor
    // 2 survives execve while the original pipe ends are closed.
    int fd = stderr_write_ >= 0 ? stderr_write_
                                : ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    std::vector<char*> argv;
    for (auto& a : argv_texts) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(TARVELIN_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  if (stderr_write_ >= 0) {
    ::close(stderr_write_);  // the service holds the only write end now
    stderr_write_ = -1;
  }
  // Checked only after the parent has dropped its write end, so that end is closed even when fork
  // fails.
  ASSERT_GT(pid_, 0) << "fork failed";
}

// Has to be called before Start, which picks up the write end. The read end stays with this object
// and is closed by the destructor.
void ServerProcess::PipeStderr() {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
  stderr_read_ = fds[0];
  stderr_write_ = fds[1];
}

// Takes a successful connect as the sign of readiness, trying about every 20ms for up to 20
// seconds. Failures here are fatal only to this function, as with any ASSERT or FAIL: the caller
// goes on unless it checks.
void ServerProcess::StartServing(const std::map<std::string, std::string>& env, int port) {
  Start(env);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return;
    int status = 0;
    // Notices a service that died during start-up, so the test fails at once with its log instead
    // of waiting out the deadline. waitpid has reaped the process by then, so pid_ is cleared to
    // keep Kill from signalling a number the system may have reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::string lines;
      for (auto& l : LogLines()) lines += l + "\n";
      FAIL() << "the service exited at start-up:\n" << lines;
    }
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "the service did not start listening on port " << port;
}

// The server is shared by the tests of a suite, so it is allocated here and released in
// TearDownTestSuite, not by a single test.
void SharedServerTest::StartServer(const std::map<std::string, std::string>& changes) {
  port_ = FreePort();
  auto env = TestDb::Get().ServiceEnv(std::to_string(port_));
  for (const auto& [k, v] : changes) env[k] = v;
  server_ = new ServerProcess();
  server_->StartServing(env, port_);
}

// Returns the index of the first log line after everything logged so far. It requests a path
// unique to this call, expects a 404, and looks for the log line that request leaves. If that line
// has index 4, the result is 5, and a test can read the log from there on.
size_t SharedServerTest::LogMark() {
  static int marks = 0;
  const std::string path = "/log-mark-" + std::to_string(++marks);
  EXPECT_EQ(Get(port_, path).status, 404);
  const std::string want = "GET " + path + " ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (size_t n = 1;; ++n) {
    const std::vector<std::string> lines = server_->WaitForLines(n, std::chrono::milliseconds(50));
    // Searches from the newest line back, as the marker is most likely near the end. The decrement
    // inside the condition lets the unsigned index reach 0 without wrapping.
    for (size_t i = lines.size(); i-- > 0;) {
      if (lines[i].find(want) != std::string::npos) return i + 1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no log line for " << path;
      return lines.size();
    }
    // With the loop's ++n this asks for one line more than was just seen: after 5 lines without
    // the marker, the next wait is for a sixth, or for 50ms.
    n = lines.size();
  }
}

void SharedServerTest::TearDownTestSuite() {
  delete server_;
  // Cleared so that a later suite does not find a pointer to the deleted server.
  server_ = nullptr;
}

// Gives nullopt both when the limit passes and when there is no process to wait for. An exit is
// reported once: the process is reaped and pid_ cleared, so a second call yields nullopt.
std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Follows the shell's convention for death by signal: SIGKILL, number 9, gives 137.
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The guard on pid_ is essential, because kill with -1 addresses every process the user may
// signal.
bool ServerProcess::Signal(int signo) { return pid_ > 0 && ::kill(pid_, signo) == 0; }

// May be called repeatedly, or after WaitExit has reaped the process. The blocking waitpid is
// short because SIGKILL cannot be caught or ignored, and it leaves no zombie behind.
void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

namespace {

// A "Name:   123 kB" line of /proc/<pid>/status, in KiB; 0 when absent.
size_t StatusKiB(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match, so a longer field name with the same beginning is not taken.
    // stoul skips the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(name + ":", 0) == 0) return std::stoul(line.substr(name.size() + 1));
  }
  return 0;
}

}  // namespace

size_t ServerProcess::ResidentKiB() const { return StatusKiB(pid_, "VmRSS"); }

// VmHWM is the kernel's high-water mark of resident memory, so a short peak between two readings
// is still seen.
size_t ServerProcess::PeakResidentKiB() const { return StatusKiB(pid_, "VmHWM"); }

// Counts the entries of the process's fd directory in /proc. An error ends the count without
// throwing, so a process that is gone gives 0.
size_t ServerProcess::OpenDescriptors() const {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Reads the whole file anew on each call. The service may be writing at that moment, so the last
// element can be an unfinished line.
std::vector<std::string> ServerProcess::LogLines() const {
  std::ifstream in(dir_ + "/stderr.log", std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string ServerProcess::Output() const {
  std::ifstream in(dir_ + "/stdout.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns what there is when the limit passes, possibly fewer than n lines, so callers must check
// the size.
std::vector<std::string> ServerProcess::WaitForLines(size_t n,
                                                     std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lines = LogLines();
    if (lines.size() >= n || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(10ms);
  }
}

// Lifts the soft limit to the hard one, which needs no privilege. The limit is read again
// afterwards, so the result is what is really in force. Processes started later inherit it.
size_t RaiseDescriptorLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<size_t>(lim.rlim_cur);
}

// The kernel completes connections for a listening socket by itself, up to its backlog, so a
// client connects successfully and then waits for bytes that nobody sends.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd_, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

bool SilentListener::Touched() const {
  // A listening socket is readable when a connection waits to be accepted. The zero timeout makes
  // this a pure look: it neither blocks nor takes the connection from the queue.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Returns a blocking socket that the caller must close, or -1 without recording a test failure, so
// it suits callers that expect refusals.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectTo(const std::string& ip, int port) {
  sockaddr_storage a{};
  socklen_t len = 0;
  // Both pointers view the same storage. The address text decides which layout is filled in, and
  // `len` must match that layout for connect.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    ADD_FAILURE() << "not an IP address: " << ip;
    return -1;
  }
  const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    // close may overwrite errno, so the reason connect failed is put back for the caller.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding to ::1 succeeds only where the address is configured. Port 0 avoids a clash with a
  // port in use.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Succeeds as soon as one connection attempt fails; connections that still get through are closed
// at once and tried again after a pause.
bool RefusesConnections(int port, std::chrono::milliseconds limit) {
  return WaitUntil(limit, [port] {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  });
}

// Names compare without regard to case, as HTTP requires. When a header is repeated, the first one
// is returned.
std::optional<std::string> HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (Lower(k) == Lower(name)) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient(int port) {
  fd_ = ConnectLoopback(port);
  if (fd_ < 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    return;
  }
  // Without this, small writes could be held back until earlier bytes are acknowledged, which
  // would blur tests that send a request in pieces.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpClient::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; otherwise SIGPIPE would end the whole test run.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// Adds one batch of received bytes to buf_. False covers a timeout, a closed connection and an
// error alike.
bool HttpClient::Fill(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// Takes exactly one answer off buf_ and leaves bytes beyond it for the next call, so answers to
// pipelined requests can be read in turn. The 15 seconds apply to each wait for bytes, not to the
// answer as a whole.
HttpResponse HttpClient::Read(bool head_request) {
  HttpResponse r;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(15s)) {
      ADD_FAILURE() << "no complete answer; got: " << buf_;
      return r;
    }
  }
  r.head = buf_.substr(0, end + 4);
  std::istringstream lines(buf_.substr(0, end));
  std::getline(lines, r.status_line);
  if (!r.status_line.empty() && r.status_line.back() == '\r') r.status_line.pop_back();
  // For "HTTP/1.1 404 Not Found" the space is at 8 and the number is read from 9. With no space,
  // npos + 1 wraps to 0 and the text itself parses as 0.
  r.status = std::atoi(r.status_line.c_str() + r.status_line.find(' ') + 1);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    // Relies on one space after the colon: in "Content-Length: 12" the colon is at 14 and the
    // value starts at 16.
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  buf_.erase(0, end + 4);
  size_t length = 0;
  if (auto cl = r.Header("Content-Length")) length = std::stoul(*cl);
  // These answers carry no body even when a Content-Length is present, so waiting for one would
  // run into the timeout.
  if (head_request || r.status == 204 || r.status == 304) length = 0;
  while (buf_.size() < length) {
    if (!Fill(15s)) {
      ADD_FAILURE() << "body cut short: " << buf_.size() << " of " << length;
      break;
    }
  }
  r.body = buf_.substr(0, length);
  buf_.erase(0, std::min(length, buf_.size()));
  return r;
}

// `extra_headers` must be complete lines, each ending in CRLF, as it is pasted in front of the
// blank line. An empty body sends no Content-Length.
HttpResponse HttpClient::Do(const std::string& method, const std::string& target,
                            const std::string& extra_headers, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  Send(req);
  return Read(method == "HEAD");
}

bool HttpClient::PeerClosed(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char tmp[4096];
  // MSG_PEEK leaves any bytes in place for a later Read. Pending bytes give a positive count, so
  // the peer does not count as closed until they have been read.
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Starts with what earlier reads left in buf_, then collects until the service closes. One
// deadline covers the whole call; when it passes, the bytes gathered so far are dropped and
// nullopt is returned.
std::optional<std::string> HttpClient::RestUntilClosed(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string rest = std::move(buf_);
  buf_.clear();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return rest;
    if (n > 0) rest.append(tmp, static_cast<size_t>(n));
  }
}

// Uses a connection of its own, closed when the client goes out of scope, so calls never share a
// kept-alive connection.
HttpResponse Get(int port, const std::string& target) {
  HttpClient c(port);
  return c.Do("GET", target);
}

FixtureDb::FixtureDb(const std::string& database) : FixtureDb(database, TestDb::Get().port) {}

FixtureDb::FixtureDb(const std::string& database, const std::string& port) {
  const TestDb& db = TestDb::Get();
  mysql_ = mysql_init(nullptr);
  // Must be set before connecting, because the character set is agreed during the handshake.
  // Fixture text outside ASCII depends on it.
  mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(mysql_, db.host.c_str(), db.fixture_user.c_str(),
                         db.fixture_pass.c_str(), database.c_str(),
                         static_cast<unsigned>(std::stoi(port)), nullptr, 0) == nullptr) {
    ADD_FAILURE() << "fixture connect: " << mysql_error(mysql_);
  }
}

FixtureDb::~FixtureDb() { mysql_close(mysql_); }

void FixtureDb::Exec(const std::string& sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "fixture SQL failed: " << mysql_error(mysql_) << "\n" << sql;
    return;
  }
  // A result set has to be fetched even when nobody wants it, or the next statement on this
  // connection fails as out of sync. Statements without one give null here.
  if (MYSQL_RES* r = mysql_store_result(mysql_)) mysql_free_result(r);
}

// Returns the first column of every row as text, with SQL NULL as the string "NULL". A failed
// statement also gives an empty vector, but marks the test failed.
std::vector<std::string> FixtureDb::Column(const std::string& sql) {
  std::vector<std::string> out;
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "fixture SQL failed: " << mysql_error(mysql_) << "\n" << sql;
    return out;
  }
  MYSQL_RES* r = mysql_store_result(mysql_);
  if (r == nullptr) return out;
  while (MYSQL_ROW row = mysql_fetch_row(r)) out.emplace_back(row[0] ? row[0] : "NULL");
  mysql_free_result(r);
  return out;
}

// Blocks until the control script has finished, so the next step of a test starts with the change
// requested. A failing script fails the test but returns only from this function.
void DbCtl(const std::string& verb) {
  const std::string cmd = "'" + TestDb::Get().ctl + "' " + verb + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "test-db-ctl " << verb << " failed";
}

// The quiet counterpart of HttpClient::Read: it returns nullopt instead of failing the test, and
// one deadline covers head and body together. `buf` belongs to the connection and must be passed
// again for the next answer, since it may already hold its beginning. It should be cleared when
// the connection is replaced.
std::optional<Answer> TryReadAnswer(int fd, std::string& buf, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto fill = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[16384];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  Answer a;
  // Keeps the CRLF of the last header line but not the blank line, so every header line in `head`
  // ends the same way.
  a.head = buf.substr(0, end + 2);
  const size_t space = a.head.find(' ');
  if (space != std::string::npos) a.status = std::atoi(a.head.c_str() + space + 1);
  size_t length = 0;
  const std::string lower = Lower(a.head);
  if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // The searched text is 17 characters long, counting its CRLF and colon; strtoul then skips the
    // space before the number. The leading CRLF ties the match to the start of a line. Without the
    // header the length stays 0.
    length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  }
  // The 4 is the blank-line separator: with the head ending at 40 and a length of 10, the answer
  // is complete at 54 bytes.
  while (buf.size() < end + 4 + length) {
    if (!fill()) return std::nullopt;
  }
  a.body = buf.substr(end + 4, length);
  buf.erase(0, end + 4 + length);
  return a;
}

// Reports a broken connection by its result alone, as load clients meet those in normal runs. Part
// of the bytes may have gone out before false is returned.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Watches all sockets at once and notes for each what arrived and when it closed. Results are in
// the order of `fds`; a socket still open at the deadline has no closed_at. The descriptors stay
// the caller's to close.
std::vector<Closing> WaitClosed(const std::vector<int>& fds,
                                std::chrono::steady_clock::time_point deadline) {
  std::vector<Closing> out(fds.size());
  size_t open = fds.size();
  std::vector<pollfd> polled;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    polled.clear();
    for (size_t i = 0; i < fds.size(); ++i) {
      // poll ignores negative descriptors and reports no events for them. Keeping a slot for
      // closed sockets lets one index serve `fds`, `polled` and `out`.
      polled.push_back({out[i].closed_at ? -1 : fds[i], POLLIN, 0});
    }
    ::poll(polled.data(), polled.size(), 50);
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char tmp[4096];
      const ssize_t n = ::recv(fds[i], tmp, sizeof tmp, 0);
      if (n > 0) {
        out[i].received.append(tmp, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        // A reset counts as a close as well as an orderly end. The time is taken here, right after
        // the event, because callers measure how long the service held the connection.
        out[i].closed_at = std::chrono::steady_clock::now();
        --open;
      }
    }
  }
  return out;
}

std::optional<std::string> StripLogPrefix(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  // Gives nullopt for a line without the timestamp, so a test can tell a malformed line from an
  // empty message. The prefix is 20 characters, including the space after the time.
  if (!std::regex_search(line, m, prefix)) return std::nullopt;
  return line.substr(m.length(0));
}

namespace {

// The service's side of one TCP connection, from the kernel's tables.
struct ServiceSocket {
  std::string state;  // in hex: "01" established, "08" closed by the peer only
  unsigned long peer_port = 0;
  size_t unread = 0;  // bytes received and not read yet
};

// The connections whose local port is `service_port`, listening sockets
// left out. The service listens on IPv6, so its side of an IPv4 connection
// may be in either table.
std::vector<ServiceSocket> ServiceSockets(int service_port) {
  const auto port_of = [](const std::string& address) {
    // The port is the hexadecimal part after the last colon: "1F90" is 8080.
    return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
  };
  constexpr std::string_view kListening = "0A";
  std::vector<ServiceSocket> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;  // queues: "tx:rx" in hex
      fields >> slot >> local >> remote >> state >> queues;
      if (state == kListening || port_of(local) != static_cast<unsigned>(service_port)) continue;
      out.push_back(
          {state, port_of(remote), std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16)});
    }
  }
  return out;
}

constexpr std::string_view kEstablished = "01";
constexpr std::string_view kCloseWait = "08";

}  // namespace

// Matches the two ends by port: the client's own port is the peer port in the service's row.
// nullopt means no established connection was found, which differs from 0, where the service has
// read everything.
std::optional<size_t> UnreadByService(int service_port, const HttpClient& client) {
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&self), &len) != 0) {
    return std::nullopt;
  }
  for (const ServiceSocket& s : ServiceSockets(service_port)) {
    if (s.state == kEstablished && s.peer_port == ntohs(self.sin_port)) return s.unread;
  }
  return std::nullopt;
}

size_t ConnectionsHeldBy(int service_port) {
  size_t held = 0;
  for (const ServiceSocket& s : ServiceSockets(service_port)) {
    // A connection the client has closed stays in state 08 until the service closes its
    // descriptor, so it still counts as held. Later closing states need no descriptor in the
    // service and are left out.
    if (s.state == kEstablished || s.state == kCloseWait) ++held;
  }
  return held;
}

}  // namespace tarvelin::testing
