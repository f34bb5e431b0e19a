// The public port's address (APP_HOST): unset, the service answers on every
// interface of both families; set, on that address alone, and its start
// line names it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

bool IsIpv6(const std::string& ip) { return ip.find(':') != std::string::npos; }

// The status of GET /health asked of ip:port on a fresh connection; 0 when
// the connection or the answer failed.
int HealthStatus(const std::string& ip, int port) {
  const int fd = ConnectTo(ip, port);
  if (fd < 0) return 0;
  std::string buf;
  std::optional<Answer> answer;
  if (SendAll(fd, "GET /health HTTP/1.1\r\nHost: t\r\n\r\n")) answer = TryReadAnswer(fd, buf, 10s);
  ::close(fd);
  return answer ? answer->status : 0;
}

struct ListenCase {
  std::string app_host;  // empty: unset
  std::string shown;     // the start line's address before ":PORT"
  std::vector<std::string> answers;
  std::vector<std::string> refuses;
};

void PrintTo(const ListenCase& c, std::ostream* os) { *os << "APP_HOST=\"" << c.app_host << "\""; }

class ListenHostTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenHostTest, AnswersOnItsAddressAlone) {
  const ListenCase& c = GetParam();
  const bool ipv6 = HasIpv6Loopback();
  if (!ipv6 && IsIpv6(c.answers.front())) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const int port = FreePort();
  auto env = TestDb::Get().ServiceEnv(std::to_string(port));
  if (!c.app_host.empty()) env["APP_HOST"] = c.app_host;
  ServerProcess p;
  p.Start(env);
  // Serving once the first address takes a connection; a service that
  // ended instead has failed.
  std::optional<int> exited;
  ASSERT_TRUE(WaitUntil(20s, [&] {
    exited = p.WaitExit(0ms);
    const int fd = exited ? -1 : ConnectTo(c.answers.front(), port);
    if (fd >= 0) ::close(fd);
    return exited || fd >= 0;
  }));
  ASSERT_FALSE(exited) << "status " << *exited << ": " << ::testing::PrintToString(p.LogLines());
  EXPECT_EQ(StripLogPrefix(p.LogLines().front()),
            "tarvelin started on " + c.shown + ":" + std::to_string(port));

  bool skipped_ipv6 = false;
  for (const std::string& ip : c.answers) {
    if (!ipv6 && IsIpv6(ip)) {
      skipped_ipv6 = true;
      continue;
    }
    EXPECT_EQ(HealthStatus(ip, port), 200) << ip;
  }
  // The listener is up, so a refusal here is final, not a race.
  for (const std::string& ip : c.refuses) {
    if (!ipv6 && IsIpv6(ip)) {
      skipped_ipv6 = true;
      continue;
    }
    const int fd = ConnectTo(ip, port);
    const int err = errno;
    EXPECT_LT(fd, 0) << ip << " took a connection";
    if (fd >= 0) {
      ::close(fd);
    } else {
      EXPECT_EQ(err, ECONNREFUSED) << ip << ": " << std::strerror(err);
    }
  }
  if (skipped_ipv6) GTEST_SKIP() << "no IPv6 loopback: the ::1 half was not checked";
}

INSTANTIATE_TEST_SUITE_P(Addresses, ListenHostTest,
                         ::testing::Values(
                             // Unset: every interface of both families, as before APP_HOST.
                             ListenCase{"", "", {"127.0.0.1", "::1"}, {}},
                             ListenCase{"127.0.0.1", "127.0.0.1", {"127.0.0.1"}, {"::1"}},
                             ListenCase{"::1", "[::1]", {"::1"}, {"127.0.0.1"}},
                             ListenCase{"[::1]", "[::1]", {"::1"}, {"127.0.0.1"}},
                             // All IPv4 interfaces, and no IPv6 one.
                             ListenCase{"0.0.0.0", "0.0.0.0", {"127.0.0.1"}, {"::1"}}));

}  // namespace
}  // namespace tarvelin::testing
