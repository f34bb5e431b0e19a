#pragma once
// Statements that run until they are stopped, for tests of requests that
// outlive their limits. In the test setup's slow database, service_cases is
// a view that waits on a user lock for every row it reads, and SlowCases
// holds that lock while it lives: statements on partner 1 run until they
// are killed or the lock is let go, while partner 2 has no rows and its
// statements stay fast. A lock wait, unlike SLEEP(), ends at once when its
// thread is killed, even with many killed together.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace tarvelin::testing {

class SlowCases {
 public:
  // Makes the view and takes the lock.
  SlowCases();
  SlowCases(const SlowCases&) = delete;
  SlowCases& operator=(const SlowCases&) = delete;

  // A list request on partner 1, which runs until stopped.
  static constexpr const char* kSlowList =
      "GET /api/reports/cases/list?partner_company_id=1 HTTP/1.1\r\nHost: x\r\n\r\n";

  // Settings of a service on the slow database, listening on `port`.
  static std::map<std::string, std::string> Env(int port);

  // Statements of the service's user that the server is still running.
  static std::vector<std::string> RunningStatements();
  // The service user's threads, one per line, for failure messages.
  static std::string ServiceThreads();
  // Waits up to `limit` for the service's statements to be gone.
  static bool StatementsGoneWithin(std::chrono::milliseconds limit);
  // Waits up to 5 s until at least n statements run; fails the test if not.
  static void WaitForStatements(size_t n);
  // Interrupts the statements of the service that run now (KILL QUERY):
  // each fails as a statement the server gave up on.
  static void InterruptStatements();
  // KILLs whatever statements of the service still run, as a test must
  // after a service that could not stop them, and waits for them to go.
  static void KillLeftovers();

  // Lets the statements waiting on the lock go on, then takes it back once
  // `done` returns.
  void Release(const std::function<void()>& done);

 private:
  std::unique_ptr<FixtureDb> lock_holder_;
};

}  // namespace tarvelin::testing
