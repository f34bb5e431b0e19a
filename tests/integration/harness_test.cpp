// The harness itself where its faults would show as another test's failure:
// a signal meant for the service must never reach any other process, and
// two ports a test takes must not be one.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>

#include "harness.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

// A start that fails leaves no process behind; a stop signal sent then,
// as a test that goes on past the failed start sends it, is not sent at all.
TEST(ServerProcessTest, NoSignalLeavesWithoutAProcess) {
  ServerProcess never_started;
  EXPECT_FALSE(never_started.Signal(SIGTERM));

  ServerProcess failed;
  ::testing::TestPartResultArray failures;
  bool sent = true;
  {
    ::testing::ScopedFakeTestPartResultReporter capture(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    failed.StartServing({{"DB_NAME", "x"}}, FreePort());  // DB_USER is missing
    sent = failed.Signal(SIGTERM);
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("exited at start-up"),
            std::string::npos);
  EXPECT_FALSE(sent);

  ServerProcess ended;
  ended.Start({{"DB_NAME", "x"}});
  ASSERT_EQ(ended.WaitExit(10s), std::optional<int>(1));
  EXPECT_FALSE(ended.Signal(SIGTERM));
}

// The process it did start is what it signals.
TEST(ServerProcessTest, SignalReachesTheRunningService) {
  const int port = FreePort();
  ServerProcess server;
  server.StartServing(TestDb::Get().ServiceEnv(std::to_string(port)), port);
  ASSERT_TRUE(server.Signal(SIGKILL));
  EXPECT_EQ(server.WaitExit(10s), std::optional<int>(128 + SIGKILL));
}

// A test may take several ports before it binds any of them.
TEST(FreePortTest, NeverTheSamePortTwice) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(seen.insert(port).second) << "port " << port << " again after " << i;
  }
}

}  // namespace
}  // namespace tarvelin::testing
