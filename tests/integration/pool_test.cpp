// The connection pool in-process against the real database: fair waiting,
// cancellation of waiters and of running statements, and what the server is
// left doing afterwards.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "database/connection.h"
#include "database/dsn.h"
#include "database/pool.h"
#include "harness.h"

namespace tarvelin::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

database::ConnectParams TestParams() {
  const TestDb& db = TestDb::Get();
  database::ConnectParams p;
  p.user = db.user;
  p.password = db.pass;
  p.address = db.host + ":" + db.port;
  p.database = db.name;
  p.charsets = {"utf8mb4"};
  return p;
}

class Discard final : public database::RowReader {
 public:
  std::optional<Error> Read(const database::Row&) override { return std::nullopt; }
};

// Keeps the first column of the first row as an integer.
class FirstInt final : public database::RowReader {
 public:
  std::optional<Error> Read(const database::Row& row) override {
    value = row.Int(0);
    return std::nullopt;
  }
  std::optional<int64_t> value;
};

// One request's worth of state: its strand, its context and its outcome.
struct Caller {
  explicit Caller(asio::io_context& ioc) : strand(asio::make_strand(ioc)), ctx(strand) {}
  asio::any_io_executor strand;
  Context ctx;
  std::optional<Status> status;
  std::chrono::steady_clock::time_point done_at;
  std::atomic<bool> done{false};  // set last, for a watcher on another thread
};

// Ends the server-side connection `id` and waits until the server has let
// it go, so that its socket is closed by the time the caller goes on.
void KillAndWaitGone(int64_t id) {
  FixtureDb db(TestDb::Get().name);
  db.Exec("KILL CONNECTION " + std::to_string(id));
  const std::string still_there =
      "SELECT ID FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id);
  EXPECT_TRUE(WaitUntil(5s, [&] { return db.Column(still_there).empty(); }))
      << "connection " << id << " outlived its KILL";
}

class PoolTest : public ::testing::Test {
 protected:
  // Runs sql for `caller` on the pool; records when and how it ended, and in
  // which order callers finished.
  void Start(Caller& caller, std::string sql) {
    asio::co_spawn(
        caller.strand,
        [this, &caller, sql = std::move(sql)]() -> asio::awaitable<void> {
          Discard reader;
          Status out = co_await pool_->Query(caller.ctx, sql, {}, reader);
          caller.status = out;
          caller.done_at = std::chrono::steady_clock::now();
          finished_.push_back(&caller);
          caller.done = true;
        },
        asio::detached);
  }

  void CancelAfter(Caller& caller, std::chrono::milliseconds delay) {
    auto timer = std::make_shared<asio::steady_timer>(caller.strand, delay);
    timer->async_wait([timer, &caller](boost::system::error_code) { caller.ctx.Cancel(); });
  }

  void MakePool(int max_open, database::PoolLimits limits = {}) {
    limits.max_open = max_open;
    pool_ = std::make_unique<database::Pool>(ioc_.get_executor(), TestParams(), limits);
  }

  // The server's id of the connection that ran the statement.
  int64_t ConnectionId() { return ConnectionIdOn(ioc_); }
  // The same for a statement started on `loop`.
  int64_t ConnectionIdOn(asio::io_context& loop) {
    Caller k(loop);
    FirstInt reader;
    asio::co_spawn(
        k.strand,
        [&]() -> asio::awaitable<void> {
          Status out = co_await pool_->Query(k.ctx, "SELECT CONNECTION_ID()", {}, reader);
          k.status = out;
          k.done = true;
        },
        asio::detached);
    RunUntil([&] { return k.done.load(); });
    EXPECT_TRUE(k.status && k.status->ok()) << (k.status ? k.status->error().text() : "");
    return reader.value.value_or(-1);
  }

  // Runs the test's event loops until done() holds.
  virtual void RunUntil(const std::function<bool()>& done) {
    ioc_.restart();
    ioc_.run();
    EXPECT_TRUE(done());
  }

  static size_t SleepingStatements() {
    FixtureDb db(TestDb::Get().name);
    return db.Column("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" +
                     TestDb::Get().user + "' AND INFO LIKE 'SELECT SLEEP%'")
        .size();
  }

  asio::io_context ioc_;  // one thread: the order of events below is exact
  std::unique_ptr<database::Pool> pool_;
  std::vector<Caller*> finished_;
};

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  MakePool(1);
  Caller holder(ioc_), a(ioc_), b(ioc_), c(ioc_);
  Start(holder, "SELECT SLEEP(0.3)");
  // Let the holder take the only connection before the others queue.
  ioc_.run_for(100ms);
  Start(a, "SELECT 1");
  ioc_.run_for(20ms);
  Start(b, "SELECT 2");
  ioc_.run_for(20ms);
  Start(c, "SELECT 3");
  ioc_.run();
  ASSERT_EQ(finished_.size(), 4u);
  EXPECT_EQ(finished_, (std::vector<Caller*>{&holder, &a, &b, &c}));
  for (Caller* k : finished_) EXPECT_TRUE(k->status && k->status->ok());
}

TEST_F(PoolTest, CancelledWaiterLeavesTheQueueAtOnce) {
  MakePool(1);
  Caller holder(ioc_), gives_up(ioc_), patient(ioc_);
  Start(holder, "SELECT SLEEP(0.5)");
  ioc_.run_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  Start(gives_up, "SELECT 1");
  Start(patient, "SELECT 2");
  CancelAfter(gives_up, 50ms);
  ioc_.run();
  ASSERT_TRUE(gives_up.status.has_value());
  EXPECT_EQ(gives_up.status->error().text(), "context canceled");
  EXPECT_LT(gives_up.done_at - start, 300ms);
  EXPECT_TRUE(patient.status && patient.status->ok());
  EXPECT_EQ(finished_, (std::vector<Caller*>{&gives_up, &holder, &patient}));
}

// The KILL for an abandoned statement goes over an idle connection when
// there is one, and over a new one in the abandoned connection's slot
// otherwise; either way the pool serves the next statement.
TEST_F(PoolTest, CancelledStatementIsStoppedOnTheServer) {
  for (const bool spare_idle : {false, true}) {
    SCOPED_TRACE(spare_idle ? "an idle connection sends the KILL" : "a new connection sends the KILL");
    MakePool(2);
    int64_t spare = -1;
    if (spare_idle) {
      // Two connections at once, both idle afterwards. The runner will take
      // the one given back last, which is also what ConnectionId() sees; the
      // other is the spare.
      Caller ka(ioc_), kb(ioc_);
      FirstInt a, b;
      for (auto [k, reader] : {std::pair{&ka, &a}, std::pair{&kb, &b}}) {
        asio::co_spawn(
            k->strand,
            [this, k, reader]() -> asio::awaitable<void> {
              co_await pool_->Query(k->ctx, "SELECT CONNECTION_ID(), SLEEP(0.1)", {}, *reader);
            },
            asio::detached);
      }
      ioc_.restart();
      ioc_.run();
      ASSERT_TRUE(a.value && b.value);
      ASSERT_NE(*a.value, *b.value);
      spare = ConnectionId() == *a.value ? *b.value : *a.value;
    }
    Caller runner(ioc_);
    const auto start = std::chrono::steady_clock::now();
    Start(runner, "SELECT SLEEP(30)");
    CancelAfter(runner, 300ms);
    // Run the loop on a thread of its own while this one watches the server.
    ioc_.restart();
    std::thread loop([this] { ioc_.run_for(5s); });
    while (!runner.done && std::chrono::steady_clock::now() - start < 5s) {
      std::this_thread::sleep_for(10ms);
    }
    bool gone = false;
    for (int i = 0; i < 20 && !gone; ++i) {
      gone = SleepingStatements() == 0;
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    loop.join();
    ASSERT_TRUE(runner.status.has_value());
    EXPECT_EQ(runner.status->error().text(), "context canceled");
    EXPECT_LT(runner.done_at - start, 1s);
    EXPECT_TRUE(gone) << "the server still runs the abandoned statement";

    // The pool still works, with the slot of the abandoned connection; the
    // connection that sent the KILL is the one it hands out now.
    const int64_t next = ConnectionId();
    EXPECT_GT(next, 0);
    if (spare_idle) {
      EXPECT_EQ(next, spare);
    }
    // Its figures count the connection that sent the KILL, however it came:
    // one open, and that one idle.
    const database::PoolFigures figures = pool_->Figures();
    EXPECT_EQ(figures.open, 1u);
    EXPECT_EQ(figures.idle, 1u);
  }
}

TEST_F(PoolTest, IdleConnectionIsReused) {
  MakePool(25);
  const int64_t first = ConnectionId();
  EXPECT_GT(first, 0);
  EXPECT_EQ(ConnectionId(), first);
}

// A connection past its lifetime, or idle for too long, is closed when
// found and a new one takes its place.
TEST_F(PoolTest, ExpiredConnectionIsReplaced) {
  database::PoolLimits lifetime;
  lifetime.max_lifetime = 500ms;
  database::PoolLimits idle_time;
  idle_time.max_idle_time = 500ms;
  const std::pair<const char*, database::PoolLimits> cases[] = {{"lifetime", lifetime},
                                                           {"idle time", idle_time}};
  for (const auto& [name, limits] : cases) {
    SCOPED_TRACE(name);
    MakePool(25, limits);
    const int64_t first = ConnectionId();
    EXPECT_EQ(ConnectionId(), first);  // still fresh: reused
    std::this_thread::sleep_for(700ms);
    EXPECT_NE(ConnectionId(), first);
  }
}

// An idle connection that the server has dropped (restart, wait_timeout,
// an administrator's KILL) is noticed before use: the statement succeeds.
TEST_F(PoolTest, ConnectionClosedByTheServerIsDroppedBeforeUse) {
  MakePool(25);
  const int64_t first = ConnectionId();
  KillAndWaitGone(first);
  const int64_t second = ConnectionId();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
}

// Cancels the caller's request after `turns` more passes through its strand.
void CancelAfterTurns(Caller& caller, int turns) {
  if (turns == 0) {
    caller.ctx.Cancel();
    return;
  }
  asio::post(caller.strand, [&caller, turns] { CancelAfterTurns(caller, turns - 1); });
}

// A waiter handed a free slot goes on to open a connection, starting with a
// name lookup. A client leaving during that lookup must cancel it, and must
// not reach into the waiter that the slot came through, which is gone by
// then (under the address sanitizer, a use after free ends the test).
// Which turn of the event loop the lookup starts on depends on how the
// strand queues the waiter's wake-up, so the cancellation is tried on each
// of the first few turns after the slot is handed over.
TEST_F(PoolTest, ClientLeavingWhileASlotTurnsIntoAConnectionIsClean) {
  for (int turns = 0; turns < 6; ++turns) {
    SCOPED_TRACE("cancelled " + std::to_string(turns) + " turns after the hand-over");
    MakePool(1);
    Caller holder(ioc_), waiter(ioc_);
    // The holder's connection is killed by the server mid-statement, so the
    // pool closes it and hands its slot, not a connection, to the waiter.
    // Each round's statement is told apart from the last round's, which may
    // still be dying on the server.
    const std::string holder_sql = "SELECT SLEEP(20) /* holder " + std::to_string(turns) + " */";
    asio::co_spawn(
        holder.strand,
        [&, turns]() -> asio::awaitable<void> {
          Discard reader;
          Status out = co_await pool_->Query(holder.ctx, holder_sql, {}, reader);
          holder.status = out;
          // The slot is on its way to the waiter now: cancel it some turns on.
          asio::post(waiter.strand, [&waiter, turns] { CancelAfterTurns(waiter, turns); });
          holder.done = true;
        },
        asio::detached);
    ioc_.restart();
    std::thread loop([this] { ioc_.run_for(10s); });
    // The waiter comes once the holder's statement runs on the only
    // connection, and the KILL once the waiter is queued behind it. The
    // checks come after the join, so a failed one cannot leave the loop's
    // thread running.
    FixtureDb db(TestDb::Get().name);
    std::vector<std::string> ids;
    const bool holding = WaitUntil(2s, [&] {
      ids = db.Column("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '" +
                      holder_sql + "%'");
      return !ids.empty();
    });
    Start(waiter, "SELECT 1");
    const bool queued = WaitUntil(2s, [&] { return pool_->waiting() == 1; });
    if (holding) db.Exec("KILL CONNECTION " + ids[0]);
    loop.join();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(queued) << "the waiter never queued for the holder's connection";
    ASSERT_TRUE(holder.done && waiter.done);
    EXPECT_FALSE(holder.status->ok());
    // Either the cancellation came first, or the waiter's statement did.
    if (!waiter.status->ok()) {
      EXPECT_EQ(waiter.status->error().text(), "context canceled");
    }
    pool_.reset();
  }
}

// Connections given back beyond max_idle are closed: of four connections
// used at once, only max_idle are there to be reused by the next four.
TEST_F(PoolTest, IdleConnectionsBeyondTheCapAreClosed) {
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {2, 2}, {4, 4}};  // cap, reused
  for (const auto& [cap, reused] : cases) {
    SCOPED_TRACE("max_idle " + std::to_string(cap));
    database::PoolLimits limits;
    limits.max_idle = cap;
    MakePool(4, limits);
    std::set<int64_t> rounds[2];
    for (auto& ids : rounds) {
      std::vector<std::unique_ptr<Caller>> callers;
      std::vector<FirstInt> readers(4);
      for (FirstInt& reader : readers) {
        Caller& k = *callers.emplace_back(std::make_unique<Caller>(ioc_));
        asio::co_spawn(
            k.strand,
            [this, &k, &reader]() -> asio::awaitable<void> {
              co_await pool_->Query(k.ctx, "SELECT CONNECTION_ID(), SLEEP(0.1)", {}, reader);
            },
            asio::detached);
      }
      ioc_.restart();
      ioc_.run();
      for (const FirstInt& reader : readers) ids.insert(reader.value.value_or(-1));
      ASSERT_EQ(ids.size(), 4u) << "four statements at once need four connections";
    }
    size_t same = 0;
    for (int64_t id : rounds[1]) same += rounds[0].count(id);
    EXPECT_EQ(same, reused);
  }
}

// Two event loops, both driven from this one thread so that the order of
// events stays exact. A connection lives on the loop that opened it.
class TwoLoopPoolTest : public PoolTest {
 protected:
  // The pool's connections on other_ must close while other_ exists.
  ~TwoLoopPoolTest() override { pool_.reset(); }

  void RunBothFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) RunBothOnce();
  }
  void RunUntil(const std::function<bool()>& done) override {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end) RunBothOnce();
    ASSERT_TRUE(done()) << "the callers did not finish";
  }
  asio::io_context other_;

 private:
  void RunBothOnce() {
    for (asio::io_context* loop : {&ioc_, &other_}) {
      loop->restart();
      loop->run_for(1ms);
    }
  }
};

// Idle connections are taken most recent first, but one of the caller's own
// loop before any other: its socket then wakes no other thread.
TEST_F(TwoLoopPoolTest, IdleConnectionOfTheCallersLoopIsTakenFirst) {
  MakePool(2);
  // Busy at once, so each loop opens a connection of its own.
  int64_t on_ioc = -1, on_other = -1;
  Caller a(ioc_), b(other_);
  FirstInt ra, rb;
  for (auto [k, r] : {std::pair{&a, &ra}, std::pair{&b, &rb}}) {
    asio::co_spawn(
        k->strand,
        [this, k, r]() -> asio::awaitable<void> {
          co_await pool_->Query(k->ctx, "SELECT CONNECTION_ID(), SLEEP(0.1)", {}, *r);
          k->done = true;
        },
        asio::detached);
  }
  RunUntil([&] { return a.done && b.done; });
  on_ioc = ra.value.value_or(-1);
  on_other = rb.value.value_or(-1);
  ASSERT_NE(on_ioc, on_other);
  // Each round's connection is the most recently given back, yet the next
  // round, on the other loop, gets its own.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(ConnectionIdOn(other_), on_other);
    EXPECT_EQ(ConnectionIdOn(ioc_), on_ioc);
  }
}

// Connections that one loop opened move to the loops that take them, until
// no loop watches two more than another: each loop then has its own to take.
TEST_F(TwoLoopPoolTest, ConnectionsMoveToTheLoopsThatTakeThemUntilEven) {
  MakePool(2);
  // Busy at once on ioc_, so both connections open there.
  Caller a(ioc_), b(ioc_);
  Start(a, "SELECT SLEEP(0.1)");
  Start(b, "SELECT SLEEP(0.1)");
  RunUntil([&] { return a.done && b.done; });
  ASSERT_TRUE(a.status && a.status->ok() && b.status && b.status->ok());
  // other_ has none of its own and takes one of ioc_'s, which stays with it.
  const int64_t moved = ConnectionIdOn(other_);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(ConnectionIdOn(other_), moved);
    EXPECT_NE(ConnectionIdOn(ioc_), moved);
  }
}

// A connection given back goes to a waiter on its own loop before older
// waiters on another, but the oldest waiter is passed over at most four
// times.
TEST_F(TwoLoopPoolTest, WaiterOnTheConnectionsLoopGoesFirstButTheOldestWaitsBoundedly) {
  MakePool(1);
  Caller holder(ioc_), oldest(other_);
  Start(holder, "SELECT SLEEP(0.3)");
  RunBothFor(100ms);  // the only connection is now open on ioc_
  Start(oldest, "SELECT 1");
  RunBothFor(20ms);
  std::vector<std::unique_ptr<Caller>> same_loop;
  for (int i = 0; i < 5; ++i) {
    Start(*same_loop.emplace_back(std::make_unique<Caller>(ioc_)), "SELECT 1");
    RunBothFor(5ms);
  }
  ASSERT_EQ(pool_->waiting(), 6u);
  RunUntil([&] { return finished_.size() == 7; });
  const std::vector<Caller*> expected = {&holder,          same_loop[0].get(),
                                         same_loop[1].get(), same_loop[2].get(),
                                         same_loop[3].get(), &oldest,
                                         same_loop[4].get()};
  EXPECT_EQ(finished_, expected);
  for (Caller* k : finished_) EXPECT_TRUE(k->status && k->status->ok());
}

TEST_F(PoolTest, ServerErrorsReadAsNumberStateAndMessage) {
  MakePool(1);
  Caller k(ioc_);
  Start(k, "SELECT * FROM no_such_table WHERE 1 = 1");
  ioc_.run();
  ASSERT_TRUE(k.status.has_value());
  EXPECT_EQ(k.status->error().text(),
            "Error 1146 (42S02): Table '" + TestDb::Get().name + ".no_such_table' doesn't exist");
}

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// When the server drops a connection, the client library closes its socket
// on its own, and the number is free for anyone. A socket that then gets
// that number must not be touched when the dead connection is closed:
// neither taken off the event loop nor shut down.
TEST(ConnectionTest, DeadConnectionLeavesItsOldDescriptorNumberAlone) {
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  std::unique_ptr<database::Connection> conn;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto opened = co_await database::Connection::Open(strand, TestParams(), nullptr, 10s);
        if (opened) conn = std::move(opened).value();
      },
      asio::detached);
  ioc.run();
  ASSERT_NE(conn, nullptr);
  KillAndWaitGone(static_cast<int64_t>(conn->thread_id()));

  const std::set<int> before = OpenDescriptors();
  Context ctx(strand);
  Discard reader;
  std::optional<Status> out;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> { out = co_await conn->Query(ctx, "SELECT 1", {}, reader, database::Reuse::kPrepareEachTime); },
      asio::detached);
  ioc.restart();
  ioc.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->ok());

  // Put a live socket on every number the failure freed.
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> watched;
  std::vector<int> writers;
  for (int freed : before) {
    if (fcntl(freed, F_GETFD) != -1) continue;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    if (pair[0] != freed) {
      ASSERT_EQ(dup2(pair[0], freed), freed);
      close(pair[0]);
    }
    watched.push_back(std::make_unique<asio::posix::stream_descriptor>(ioc, freed));
    writers.push_back(pair[1]);
  }
  ASSERT_FALSE(watched.empty()) << "the failed query freed no descriptor";

  int woken = 0;
  for (auto& d : watched) {
    d->async_wait(asio::posix::stream_descriptor::wait_read,
                  [&](boost::system::error_code ec) { woken += ec ? 0 : 1; });
  }
  conn.reset();  // closes the dead connection
  for (int w : writers) ASSERT_EQ(write(w, "x", 1), 1);
  ioc.restart();
  ioc.run_for(1s);
  EXPECT_EQ(woken, static_cast<int>(watched.size())) << "a wait was taken off the event loop";
  for (auto& d : watched) {
    char c = 0;
    EXPECT_EQ(read(d->native_handle(), &c, 1), 1) << "the socket was shut down";
  }
  for (int w : writers) close(w);
}

}  // namespace
}  // namespace tarvelin::testing

namespace tarvelin::testing {
namespace {

// Statements kept prepared: a connection prepares a text once and runs it
// again and again, keeps at most Connection::kKeptStatements, and follows
// the server when a table changes under a kept statement. One connection,
// so the session's own counters tell what reached the server.
class KeptStatementTest : public PoolTest {
 protected:
  // Runs sql on the pool's one connection; its first column as an integer.
  std::optional<int64_t> Value(const std::string& sql,
                               database::Reuse reuse = database::Reuse::kKeepPrepared) {
    Caller k(ioc_);
    FirstInt reader;
    asio::co_spawn(
        k.strand,
        [&]() -> asio::awaitable<void> {
          Status out = co_await pool_->Query(k.ctx, sql, {}, reader, reuse);
          k.status = out;
        },
        asio::detached);
    ioc_.restart();
    ioc_.run();
    EXPECT_TRUE(k.status && k.status->ok())
        << sql << ": " << (k.status ? k.status->error().text() : "no answer");
    return reader.value;
  }

  // A counter of this connection's session, read by a statement of its own.
  std::optional<int64_t> Session(const std::string& name) {
    return Value(
        "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
        "WHERE VARIABLE_NAME = '" + name + "'");
  }
};

TEST_F(KeptStatementTest, TextIsPreparedOnceAndRunAgain) {
  MakePool(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Value("SELECT 41 + 1"), 42);
  // Two texts so far: the sum and the reading of the counter.
  EXPECT_EQ(Session("COM_STMT_PREPARE"), 2);
  EXPECT_EQ(Value("SELECT 41 + 1"), 42);
  EXPECT_EQ(Session("COM_STMT_PREPARE"), 2);
  EXPECT_EQ(Session("COM_STMT_EXECUTE"), 4 + 3);
  EXPECT_EQ(Session("COM_STMT_CLOSE"), 0);
  // A statement not to be kept is prepared and closed on every run.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Value("SELECT 6 * 7", database::Reuse::kPrepareEachTime), 42);
  }
  // Four kept texts so far (the sum and three counter readings), then two
  // prepares of the one not kept.
  EXPECT_EQ(Session("COM_STMT_PREPARE"), 4 + 2);
  EXPECT_EQ(Session("COM_STMT_CLOSE"), 2);
}

TEST_F(KeptStatementTest, LeastRecentlyUsedIsClosedPastTheBound) {
  MakePool(1);
  const size_t n = database::Connection::kKeptStatements + 1;
  for (size_t i = 1; i <= n; ++i) EXPECT_EQ(Value("SELECT " + std::to_string(i)), int64_t(i));
  // The 17th text pushed out the first; keeping the counter's own text
  // pushes out the second after it has run.
  EXPECT_EQ(Session("COM_STMT_CLOSE"), 1);
  EXPECT_EQ(Session("COM_STMT_CLOSE"), 2);
  // The most recent ones are still kept: no new prepare for them.
  const auto prepared = Session("COM_STMT_PREPARE");
  EXPECT_EQ(Value("SELECT " + std::to_string(n)), int64_t(n));
  EXPECT_EQ(Session("COM_STMT_PREPARE"), prepared);
  // The first was closed: it is prepared anew.
  EXPECT_EQ(Value("SELECT 1"), 1);
  EXPECT_EQ(Session("COM_STMT_PREPARE"), *prepared + 1);
}

TEST_F(KeptStatementTest, ChangedTableIsFollowed) {
  FixtureDb db(TestDb::Get().name);
  db.Exec("DROP TABLE IF EXISTS kept_statement_probe");
  db.Exec("CREATE TABLE kept_statement_probe (a INT)");
  db.Exec("INSERT INTO kept_statement_probe VALUES (1)");
  MakePool(1);
  EXPECT_EQ(Value("SELECT SUM(a) FROM kept_statement_probe"), 1);
  db.Exec("ALTER TABLE kept_statement_probe ADD COLUMN b INT");
  db.Exec("INSERT INTO kept_statement_probe VALUES (2, 0)");
  EXPECT_EQ(Value("SELECT SUM(a) FROM kept_statement_probe"), 3);
  db.Exec("DROP TABLE kept_statement_probe");
  db.Exec("CREATE TABLE kept_statement_probe (a BIGINT)");
  db.Exec("INSERT INTO kept_statement_probe VALUES (5)");
  EXPECT_EQ(Value("SELECT SUM(a) FROM kept_statement_probe"), 5);
  db.Exec("DROP TABLE kept_statement_probe");
}

}  // namespace
}  // namespace tarvelin::testing
