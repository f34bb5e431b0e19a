#pragma once
// Helpers for tests that run the real tarvelin binary against the private
// MariaDB that scripts/test starts, and speak to it over real sockets.

#include <gtest/gtest.h>
#include <mysql.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::testing {

// Resident memory and latency mean little under the sanitizers (freed
// memory kept in quarantine, every access checked); there the tests check
// behaviour only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasure = false;
#else
constexpr bool kMeasure = true;
#endif

// The database that scripts/test prepared, read from TARVELIN_TEST_* variables.
struct TestDb {
  std::string host, port, name, slow_name, odd_name, user, pass, fixture_user, fixture_pass, ctl;
  static const TestDb& Get();
  // Settings that point the service at the test database.
  std::map<std::string, std::string> ServiceEnv(const std::string& app_port) const;
};

// Asks `done` every 10 ms until it holds; false when `limit` passed first.
bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done);

// A loopback TCP port that nothing listens on right now, and that no earlier
// call returned.
int FreePort();

// One run of build/tarvelin in a fresh working directory, with exactly the
// environment given (plus PATH), standard error captured to a file.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the binary with `args` after its name; dot_env, when given, is
  // written to .env first.
  void Start(const std::map<std::string, std::string>& env,
             const std::optional<std::string>& dot_env = std::nullopt,
             const std::vector<std::string>& args = {});
  // Starts and waits until the port answers; fails the test otherwise.
  void StartServing(const std::map<std::string, std::string>& env, int port);

  // Waits for the process to end; returns its exit status, or nullopt when it
  // is still running after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  void Kill();
  // Sends `signo` to the running process; false, and nothing sent, when
  // there is none (it never started, exited at start-up, or was reaped).
  // The pid is never handed out: kill() of the -1 a failed start leaves
  // would signal every process of the user, the test runner's too.
  bool Signal(int signo);

  // Figures of the running process from /proc, in KiB or as a count.
  size_t ResidentKiB() const;      // VmRSS
  size_t PeakResidentKiB() const;  // VmHWM
  size_t OpenDescriptors() const;

  // Everything written to standard error so far, split into lines.
  std::vector<std::string> LogLines() const;
  // Everything written to standard output so far.
  std::string Output() const;
  // Waits until at least n lines were written (or `limit` passed).
  std::vector<std::string> WaitForLines(size_t n, std::chrono::milliseconds limit) const;

  // Called before Start: standard error goes into a pipe instead of the log
  // file, and nothing reads it until the test does through StderrPipe(), so
  // a test can let it fill up. LogLines() sees nothing then.
  void PipeStderr();
  int StderrPipe() const { return stderr_read_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  int stderr_read_ = -1;
  int stderr_write_ = -1;
};

// A test suite whose tests share one service process, started by the
// suite's SetUpTestSuite through StartServer and stopped after its last test.
class SharedServerTest : public ::testing::Test {
 protected:
  // Starts the service on a free port with the test database's settings,
  // changed by `changes`, and waits until it listens.
  static void StartServer(const std::map<std::string, std::string>& changes = {});
  static void TearDownTestSuite();

  // The count of log lines once every request answered so far has its line.
  // Lines reach standard error a little after their answers, so a test that
  // looks at its own requests' lines counts from here: it requests a marker
  // path of its own and waits for that line.
  static size_t LogMark();

  static inline int port_ = 0;
  static inline ServerProcess* server_ = nullptr;
};

struct HttpResponse {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string head;  // status line and headers, exactly as received
  std::string body;

  // First header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> Header(const std::string& name) const;
};

// A plain blocking HTTP/1.1 client on one kept-alive connection.
class HttpClient {
 public:
  explicit HttpClient(int port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void Send(const std::string& bytes);
  // Reads one answer; a HEAD or 204/304 answer has no body. Fails the test on
  // timeout.
  HttpResponse Read(bool head_request = false);
  // Sends "METHOD target HTTP/1.1" with a Host header and reads the answer.
  HttpResponse Do(const std::string& method, const std::string& target,
                  const std::string& extra_headers = "", const std::string& body = "");
  // True when the server closed the connection (read returns end of stream).
  bool PeerClosed(std::chrono::milliseconds wait);
  // Every byte still to come until the server closes the connection, or
  // nullopt when it is still open after `wait`.
  std::optional<std::string> RestUntilClosed(std::chrono::milliseconds wait);
  int fd() const { return fd_; }
  void Close();

 private:
  bool Fill(std::chrono::milliseconds wait);
  int fd_ = -1;
  std::string buf_;
};

// Bytes that the client sent and the service on `service_port` has not
// read yet; nullopt when the service's side of the connection is gone.
std::optional<size_t> UnreadByService(int service_port, const HttpClient& client);

// Client connections that the service on `service_port` still holds open:
// those its side has not closed yet, whether or not the client has.
size_t ConnectionsHeldBy(int service_port);

// GET target on a fresh connection.
HttpResponse Get(int port, const std::string& target);

// A blocking connection as the fixture user, for arranging rows and reading
// the server's process list.
class FixtureDb {
 public:
  explicit FixtureDb(const std::string& database);
  // The fixture login on another server of the test machine, at `port`.
  FixtureDb(const std::string& database, const std::string& port);
  ~FixtureDb();
  FixtureDb(const FixtureDb&) = delete;
  FixtureDb& operator=(const FixtureDb&) = delete;

  void Exec(const std::string& sql);
  // First column of every row (NULL as "NULL").
  std::vector<std::string> Column(const std::string& sql);

 private:
  MYSQL* mysql_ = nullptr;
};

// Raises this process's descriptor soft limit to its hard limit (tests that
// hold thousands of connections); returns the new soft limit.
size_t RaiseDescriptorLimit();

// Opens a TCP connection to the loopback port, or returns -1.
int ConnectLoopback(int port);

// Opens a TCP connection to `ip` (an IPv4 or IPv6 literal) and port, or
// returns -1 (errno says why).
int ConnectTo(const std::string& ip, int port);

// True when this machine can listen on the IPv6 loopback address ::1.
bool HasIpv6Loopback();

// True once a connection to the loopback port is refused (nothing listens
// there any more), asking every 10 ms up to `limit`.
bool RefusesConnections(int port, std::chrono::milliseconds limit);

// A loopback port that takes connections into its queue and never answers
// them: a database server that never greets.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // True when a connection is waiting in the queue: someone connected.
  bool Touched() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs scripts/lib/test-db-ctl with "stop" or "start".
void DbCtl(const std::string& verb);

// One answer read off a raw connection by TryReadAnswer.
struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// Reads one answer (framed by Content-Length) from fd, whose bytes read
// earlier but not yet used are in buf, without failing the test: nullopt
// when the connection ends or no whole answer arrives within `wait`. For
// tests that count failures themselves, over many connections.
std::optional<Answer> TryReadAnswer(int fd, std::string& buf, std::chrono::milliseconds wait);

// Sends all of bytes on a blocking socket; false when the connection failed.
bool SendAll(int fd, std::string_view bytes);

// What came over a connection until the peer closed it.
struct Closing {
  std::string received;
  std::optional<std::chrono::steady_clock::time_point> closed_at;  // nullopt: still open
};

// Reads all the connections at once until the peer has closed each one or
// `deadline` has passed.
std::vector<Closing> WaitClosed(const std::vector<int>& fds,
                                std::chrono::steady_clock::time_point deadline);

// Matches the log line prefix "YYYY/MM/DD HH:MM:SS " and returns the rest,
// or nullopt when the prefix is missing.
std::optional<std::string> StripLogPrefix(const std::string& line);

}  // namespace tarvelin::testing
