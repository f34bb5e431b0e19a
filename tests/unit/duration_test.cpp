// The two pieces of a request-log line that are computed: the elapsed-time
// text and the local date-time prefix.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <regex>
#include <string>

#include "front/duration.h"
#include "shared/log.h"

namespace tarvelin {
namespace {

using std::chrono::nanoseconds;

struct DurationCase {
  int64_t ns;
  const char* want;
};

constexpr int64_t kSecond = 1'000'000'000;

const DurationCase kDurationCases[] = {
    {0, "0s"},
    {1, "1ns"},
    {850, "850ns"},
    {999, "999ns"},
    {1'000, "1\u00B5s"},
    {1'001, "1.001\u00B5s"},
    {1'500, "1.5\u00B5s"},
    {999'999, "999.999\u00B5s"},
    {1'000'000, "1ms"},
    {1'000'001, "1.000001ms"},
    {1'010'000, "1.01ms"},
    {12'345'600, "12.3456ms"},
    {999'999'999, "999.999999ms"},
    {kSecond, "1s"},
    {kSecond + 1, "1.000000001s"},
    {1'500'000'000, "1.5s"},
    {59 * kSecond + 999'999'999, "59.999999999s"},
    {60 * kSecond, "1m0s"},
    {60 * kSecond + 1, "1m0.000000001s"},
    {75'500'000'000, "1m15.5s"},
    {3599 * kSecond + 999'999'999, "59m59.999999999s"},
    {3600 * kSecond, "1h0m0s"},
    {3605 * kSecond, "1h0m5s"},
    {7384 * kSecond + 5'000'000, "2h3m4.005s"},
    {100 * 3600 * kSecond, "100h0m0s"},
    {-1, "-1ns"},
    {-850, "-850ns"},
    {-1'500, "-1.5\u00B5s"},
    {-12'345'600, "-12.3456ms"},
    {-61 * kSecond, "-1m1s"},
    {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
    {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
};

TEST(DurationTest, TextForm) {
  for (const DurationCase& c : kDurationCases) {
    std::string text;
    front::AppendDuration(text, nanoseconds(c.ns));
    EXPECT_EQ(text, c.want) << c.ns;
  }
}

TEST(DurationTest, AppendsToExistingText) {
  std::string line = "GET /health ";
  front::AppendDuration(line, nanoseconds(512'300));
  EXPECT_EQ(line, "GET /health 512.3\xC2\xB5s");
}

// Sets TZ for one test and puts the old value back afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct LocalTimeCase {
  const char* tz;  // POSIX form, so no zone files are needed
  std::time_t t;
  char sep;
  const char* want;
};

// Each case has its own second, so none is answered from the per-second
// cache of an earlier zone; the pairs that share a second check that the
// cached text takes the separator of each call.
const LocalTimeCase kLocalTimeCases[] = {
    {"UTC0", 1714571107, '/', "2024/05/01 13:45:07"},
    {"UTC0", 1714571107, '-', "2024-05-01 13:45:07"},
    {"UTC0", 1714571107, '/', "2024/05/01 13:45:07"},
    {"UTC0", 0, '-', "1970-01-01 00:00:00"},
    {"UTC0", 1704067199, '/', "2023/12/31 23:59:59"},
    {"<+07>-7", 1704041999, '/', "2023/12/31 23:59:59"},
    {"<+07>-7", 1704042000, '-', "2024-01-01 00:00:00"},
    {"<+07>-7", 1704042000, '/', "2024/01/01 00:00:00"},
    {"<-03>3", 1704078000, '/', "2024/01/01 00:00:00"},
};

TEST(LogTimeTest, LocalDateTime) {
  for (const LocalTimeCase& c : kLocalTimeCases) {
    ScopedTz tz(c.tz);
    std::string out = "x";
    out.append(log::LocalTime(c.t, c.sep));
    EXPECT_EQ(out, std::string("x") + c.want) << c.tz << " " << c.t;
  }
}

// Runs fn with standard error sent into a pipe and returns what it wrote.
template <class Fn>
std::string CaptureStderr(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) got.append(buf, n);
  close(fds[0]);
  return got;
}

TEST(LogLineTest, PrefixTextAndLineFeed) {
  const std::string got = CaptureStderr([] {
    log::Line("GET /api/reports/cases/list 12.3456\xC2\xB5s");
    log::Line("");
  });
  const std::regex want(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} GET /api/reports/cases/list )"
      "12\\.3456\xC2\xB5s\n"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
      "\n");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

}  // namespace
}  // namespace tarvelin
