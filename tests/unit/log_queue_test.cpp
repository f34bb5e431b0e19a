// The log's line queue: whole lines in order from many threads, callers that
// never wait for a stuck output once the writer runs, dropped lines counted
// and reported, and lines written through before it runs.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/log_queue.h"

namespace tarvelin::log {
namespace {

using namespace std::chrono_literals;

std::string_view Head() { return "H"; }

// An output that records what it is given and, while closed, holds the
// writer inside the call, as a full pipe would.
class GatedOutput {
 public:
  LineQueue::Output Fn() {
    return [this](std::string_view lines, LineQueue::Clock::time_point until) {
      std::unique_lock<std::mutex> lock(mu_);
      ++calls_;
      changed_.notify_all();
      if (until == LineQueue::Clock::time_point::max()) {
        changed_.wait(lock, [this] { return open_; });
      } else if (!changed_.wait_until(lock, until, [this] { return open_; })) {
        return false;
      }
      got_.append(lines);
      return true;
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until the writer is inside the output n times in all.
  bool WaitForCalls(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  std::string Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int calls_ = 0;
  std::string got_;
};

TEST(LineQueueTest, WholeLinesInOrderFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  GatedOutput out;
  out.Open();
  {
    LineQueue q(1 << 20, Head, out.Fn());
    q.Start();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&q, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string text = "t";
          text += std::to_string(t);
          text += ' ';
          text += std::to_string(i);
          q.Push(text);
        }
      });
    }
    for (auto& th : threads) th.join();
  }  // the queue writes out the rest as it goes

  std::vector<int> next(kThreads, 0);
  const std::string got = out.Got();
  size_t lines = 0;
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = got.substr(at, nl - at);
    ++lines;
    int t = -1, i = -1;
    char tail = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "H t%d %d%c", &t, &i, &tail), 2) << line;
    if (t < 0 || t >= kThreads) {
      ADD_FAILURE() << "no writer thread in: " << line;
      continue;
    }
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
  }
  EXPECT_EQ(got.back(), '\n');
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

TEST(LineQueueTest, StuckOutputCostsWholeLinesThatAreReported) {
  const auto line = [](int i) { return std::string("line ") + (i < 10 ? "0" : "") +
                                       std::to_string(i); };
  constexpr size_t kLineBytes = 10;  // "H line 07\n"
  GatedOutput out;
  // Room for ten lines and half of another.
  LineQueue q(10 * kLineBytes + kLineBytes / 2, Head, out.Fn());
  q.Start();
  // Line 0 holds the writer in the output; of the next 25, ten fit and
  // fifteen do not. No call waits for the output.
  auto pushes = std::async(std::launch::async, [&] {
    q.Push(line(0));
    const bool writing = out.WaitForCalls(1);
    for (int i = 1; i <= 25; ++i) q.Push(line(i));
    return writing;
  });
  const bool returned = pushes.wait_for(10s) == std::future_status::ready;
  out.Open();
  ASSERT_TRUE(returned) << "Push waited for the output";
  ASSERT_TRUE(pushes.get()) << "the writer never took line 0";

  q.Flush();
  q.Push(line(26));
  q.Flush();
  std::string want;
  for (int i = 0; i <= 10; ++i) want += "H " + line(i) + "\n";
  want += "H log: 15 lines dropped: standard error is not keeping up\n";
  want += "H " + line(26) + "\n";
  EXPECT_EQ(out.Got(), want);
}

TEST(LineQueueTest, LineLongerThanTheQueueIsDroppedAndReported) {
  GatedOutput out;
  out.Open();
  LineQueue q(64, Head, out.Fn());
  q.Start();
  q.Push("before");
  q.Flush();
  q.Push(std::string(62, 'x'));  // with head, blank and line feed: 65 bytes
  q.Push(std::string(61, 'y'));  // 64: fits exactly
  q.Flush();
  // The notice goes out on the writer's next turn, which may come before or
  // after the line that fits.
  const std::string fits = "H " + std::string(61, 'y') + "\n";
  const std::string notice = "H log: 1 line dropped: standard error is not keeping up\n";
  const std::string got = out.Got();
  EXPECT_TRUE(got == "H before\n" + fits + notice || got == "H before\n" + notice + fits) << got;
}

// The ids of this process's threads.
std::set<pid_t> Threads() {
  std::set<pid_t> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(std::stoi(task.path().filename().string()));
  }
  return ids;
}

// True while thread `tid` of this process sleeps in a wait without a
// deadline, which only a wake-up ends. A running thread shows no call.
bool SleepsWithoutDeadline(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  std::string address, operation, value, timeout;
  in >> call >> address >> operation >> value >> timeout;
  return call == SYS_futex && timeout == "0x0";
}

// The writer wakes for a line pushed while it waits; no Flush is needed.
TEST(LineQueueTest, WriterWakesForEachLine) {
  GatedOutput out;
  out.Open();
  LineQueue q(64, Head, out.Fn());
  const std::set<pid_t> before = Threads();
  q.Start();
  std::vector<pid_t> started;
  for (pid_t tid : Threads()) {
    if (before.count(tid) == 0) started.push_back(tid);
  }
  ASSERT_EQ(started.size(), 1u) << "Start began no writer thread, or more than one";
  // Idle, the writer waits for a Push with no deadline; between the turns
  // of a busy spell it waits one gather time, and the output here never
  // holds it.
  const auto idle = [writer = started[0]] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!SleepsWithoutDeadline(writer)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  std::string want;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(idle()) << "the writer never went idle before line " << i;
    q.Push(std::to_string(i));
    want += "H " + std::to_string(i) + "\n";
    ASSERT_TRUE(out.WaitForCalls(i + 1)) << "line " << i << " was not written";
    EXPECT_EQ(out.Got(), want);
  }
}

// Lines that keep coming while the writer is busy wake nobody; it comes
// back for them on its own, the last one included, with no Flush.
TEST(LineQueueTest, LinesPushedWhileTheWriterIsBusyGoOutOnTheirOwn) {
  GatedOutput out;
  out.Open();
  LineQueue q(1 << 16, Head, out.Fn());
  q.Start();
  std::string want;
  for (int i = 0; i < 200; ++i) {
    q.Push(std::to_string(i));
    want += "H " + std::to_string(i) + "\n";
    std::this_thread::sleep_for(100us);  // several lines per gathering
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out.Got() != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(out.Got(), want);
}

TEST(LineQueueTest, BeforeStartEachLineIsOutWhenPushReturns) {
  GatedOutput out;
  out.Open();
  LineQueue q(64, Head, out.Fn());
  q.Push("one");
  EXPECT_EQ(out.Got(), "H one\n");
  q.Push("two");
  EXPECT_EQ(out.Got(), "H one\nH two\n");
  q.Start();
  q.Start();  // a second call changes nothing
  q.Push("three");
  q.Flush();
  EXPECT_EQ(out.Got(), "H one\nH two\nH three\n");
}

// A flush with a deadline returns by then, false, while the writer is stuck
// inside the output; the lines it could not write are not lost to a later
// flush that can.
TEST(LineQueueTest, FlushWithADeadlineNeverWaitsPastIt) {
  GatedOutput out;
  LineQueue q(1 << 16, Head, out.Fn());
  q.Start();
  q.Push("stuck");
  ASSERT_TRUE(out.WaitForCalls(1));  // the writer is inside the output
  q.Push("queued");
  EXPECT_FALSE(q.Flush(LineQueue::Clock::now() + 50ms));

  out.Open();  // lets the writer, and the queue's destructor, finish
  EXPECT_TRUE(q.Flush());
  EXPECT_EQ(out.Got(), "H stuck\nH queued\n");
}

const TallyWords kWords{"refused", "thing", "things", "at the gate"};

// The counts that lines "H refused N thing(s) at the gate in the last
// second" of `text` report, in order.
std::vector<uint64_t> TallyCounts(const std::string& text) {
  std::vector<uint64_t> out;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    unsigned long long n = 0;
    char unit[16] = {};
    char tail = 0;
    const std::string line = text.substr(at, nl - at);
    if (std::sscanf(line.c_str(), "H refused %llu %15s at the gate in the last second%c", &n, unit,
                    &tail) != 2) {
      continue;
    }
    EXPECT_EQ(std::string(unit), n == 1 ? "thing" : "things") << line;
    out.push_back(n);
  }
  return out;
}

uint64_t Sum(const std::vector<uint64_t>& v) {
  uint64_t total = 0;
  for (uint64_t n : v) total += n;
  return total;
}

// Events from many threads: every one is reported, by the writer on its
// own, and the lines are few, at most one a period.
TEST(LineTallyTest, EveryEventIsReportedInAtMostOneLineAPeriod) {
  constexpr auto kPeriod = 20ms;
  constexpr int kThreads = 4;
  constexpr int kEvents = 2000;
  GatedOutput out;
  out.Open();
  LineQueue q(1 << 16, Head, out.Fn(), nullptr, kPeriod);
  LineTally tally(q, kWords);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&tally] {
      for (int i = 0; i < kEvents; ++i) {
        tally.Add();
        if (i % 100 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto deadline = start + 10s;
  while (Sum(TallyCounts(out.Got())) < kThreads * kEvents &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::vector<uint64_t> counts = TallyCounts(out.Got());
  EXPECT_EQ(Sum(counts), uint64_t{kThreads * kEvents});
  EXPECT_EQ(tally.total(), uint64_t{kThreads * kEvents});
  // The first line goes out at once, each later one a period after the one
  // before at the soonest.
  EXPECT_LE(counts.size(), size_t{2} + static_cast<size_t>(elapsed / kPeriod)) << out.Got();
}

// A long period: the first event's line at once, the next ones held until
// a flush (as at the process's end) or until the tally ends. The period is
// longer than the machine has been up, whose boot the steady clock counts
// from: the first line must not wait for the clock to pass one period.
TEST(LineTallyTest, LaterEventsWaitForTheirPeriodOrTheEnd) {
  GatedOutput out;
  out.Open();
  LineQueue q(1 << 16, Head, out.Fn(), nullptr, std::chrono::hours(24 * 365 * 100));
  {
    LineTally tally(q, kWords);
    tally.Add();
    ASSERT_TRUE(out.WaitForCalls(1));
    EXPECT_EQ(out.Got(), "H refused 1 thing at the gate in the last second\n");
    tally.Add();
    tally.Add();
    q.Flush();
    EXPECT_EQ(TallyCounts(out.Got()), (std::vector<uint64_t>{1, 2}));
    tally.Add();
    tally.Add();
    tally.Add();
    EXPECT_EQ(tally.total(), 6u);
  }  // the tally ends with three not reported
  q.Flush();
  EXPECT_EQ(TallyCounts(out.Got()), (std::vector<uint64_t>{1, 2, 3}));
}

// The queue's own lines, dropped lines and tallies alike, are worded by the
// notice it was given; lines the callers push keep their head.
TEST(LineTallyTest, TheQueuesOwnLinesTakeTheNoticesWords) {
  GatedOutput out;
  LineQueue q(64, Head, out.Fn(), [](std::string& line, std::string_view message) {
    line.append("<").append(message).append(">");
  });
  LineTally tally(q, kWords);
  q.Start();
  q.Push("held");  // the output holds the writer inside it
  ASSERT_TRUE(out.WaitForCalls(1));
  q.Push(std::string(100, 'x'));  // more than the queue holds
  q.PushWhole("whole");
  EXPECT_EQ(q.dropped_total(), 1u);
  out.Open();
  tally.Add();
  q.Flush();
  const std::string got = out.Got();
  EXPECT_EQ(got.rfind("H held\nwhole\n", 0), 0u) << got;
  EXPECT_NE(got.find("\n<log: 1 line dropped: standard error is not keeping up>\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("<refused 1 thing at the gate in the last second>\n"), std::string::npos)
      << got;
}

}  // namespace
}  // namespace tarvelin::log
