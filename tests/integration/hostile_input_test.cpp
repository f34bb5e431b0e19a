// The HTTP front against clients that try to exhaust its memory, smuggle a
// request past the body's framing, or hold every connection.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "harness.h"

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;


struct FloodResult {
  size_t sent = 0;
  bool closed = false;  // the server closed or reset the connection
};

// Sends `head`, then `unit` over and over, as fast as the server takes it,
// until `limit` bytes went out, the server closed the connection, or it
// stopped reading for `stall`.
FloodResult Flood(int fd, const std::string& head, const std::string& unit, size_t limit,
                  std::chrono::milliseconds stall = 3000ms) {
  std::string block;
  while (block.size() < 64 * 1024) block += unit;
  FloodResult r;
  std::string_view pending = head;
  while (r.sent < limit) {
    if (pending.empty()) pending = block;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) return r;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) {
      r.closed = true;
      return r;
    }
    const size_t want = std::min(pending.size(), limit - r.sent);
    const ssize_t n = ::send(fd, pending.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      r.closed = true;
      return r;
    }
    pending.remove_prefix(static_cast<size_t>(n));
    r.sent += static_cast<size_t>(n);
  }
  return r;
}

// The client connections that the service counts against its cap, read
// from its admin listener; nullopt when it does not answer.
std::optional<double> OpenConnections(int admin_port) {
  constexpr std::string_view kSample = "tarvelin_http_connections_open ";
  const HttpResponse r = Get(admin_port, "/metrics");
  for (size_t at = 0; at < r.body.size();) {
    const size_t end = std::min(r.body.find('\n', at), r.body.size());
    if (r.body.compare(at, kSample.size(), kSample) == 0) {
      return std::stod(r.body.substr(at + kSample.size(), end - at - kSample.size()));
    }
    at = end + 1;
  }
  return std::nullopt;
}

class HostileInputTest : public SharedServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }

  static void ExpectHealthy() {
    HttpResponse r = Get(port_, "/health");
    EXPECT_EQ(r.status, 200) << r.head;
  }
};

TEST_F(HostileInputTest, SkippingABodyIsBoundedWhateverItsFraming) {
  const std::string head =
      "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;  // after the head
    std::string unit;   // repeated without end
  };
  const Case cases[] = {
      {"endless chunk extension", "1;", "a"},
      {"endless trailer", "0\r\n", "a: b\r\n"},
      {"endless small chunks", "", "1\r\na\r\n"},
      {"endless chunk size", "", "0"},
  };
  const size_t before = server_->ResidentKiB();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port_);
    const FloodResult r = Flood(client.fd(), head + c.start, c.unit, 64 << 20);
    // The server answers, skips a bounded amount and then closes, long
    // before the client runs out of bytes to send.
    EXPECT_TRUE(r.closed) << "sent " << r.sent << " bytes without being cut off";
    EXPECT_LT(r.sent, size_t{16} << 20);
  }
  if (kMeasure) {
    EXPECT_LT(server_->PeakResidentKiB(), before + 32 * 1024);
  }
  ExpectHealthy();
}

TEST_F(HostileInputTest, HeaderMemoryIsBoundedWhateverItsShape) {
  // Forty headers of nearly 1 MiB each, in three shapes. A header costs its
  // bytes in the read buffer and no more, and a finished one of too many
  // fields is refused.
  struct Shape {
    const char* name;
    std::string unit;
    bool finished;  // the blank line that ends the header is sent
  };
  const Shape shapes[] = {
      {"one long field, unfinished", "a", false},
      {"many tiny fields, unfinished", "a:\r\n", false},
      {"many tiny fields, finished", "a:\r\n", true},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const size_t before = server_->ResidentKiB();
    const std::string head =
        std::string("GET /health HTTP/1.1\r\n") + (s.unit == "a" ? "X-Long: " : "");
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 40; ++i) {
      clients.push_back(std::make_unique<HttpClient>(port_));
      // Whole units only, so that the blank line really ends the header.
      const size_t size = head.size() + (1000 * 1000 - head.size()) / s.unit.size() * s.unit.size();
      const FloodResult r = Flood(clients.back()->fd(), head, s.unit, size);
      if (s.finished) {
        ::send(clients.back()->fd(), "\r\n", 2, MSG_NOSIGNAL);
      } else if (s.unit == "a") {
        EXPECT_EQ(r.sent, size);
        EXPECT_FALSE(r.closed);
      }
    }
    if (s.finished) {
      // Refused for its fields, as soon as the server has counted them.
      for (auto& c : clients) {
        std::optional<std::string> rest = c->RestUntilClosed(3s);
        ASSERT_TRUE(rest.has_value());
        if (!rest->empty()) {
          EXPECT_EQ(rest->rfind("HTTP/1.1 431 ", 0), 0u) << *rest;
        }
      }
    }
    if (kMeasure) {
      // 40 buffers of at most 1 MiB and a little, with room to spare.
      EXPECT_LT(server_->PeakResidentKiB(), before + 64 * 1024);
    }
    ExpectHealthy();
  }
}

TEST_F(HostileInputTest, FieldCountIsCappedGenerously) {
  std::string fields;
  for (int i = 0; i < 100; ++i) fields += "X-Field-" + std::to_string(i) + ": v\r\n";
  HttpClient ok(port_);
  EXPECT_EQ(ok.Do("GET", "/health", fields).status, 200);

  for (int i = 100; i < 600; ++i) fields += "X-Field-" + std::to_string(i) + ": v\r\n";
  HttpClient refused(port_);
  HttpResponse r = refused.Do("GET", "/health", fields);
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(refused.RestUntilClosed(2s).has_value());
}

TEST_F(HostileInputTest, AmbiguousFramingIsRefusedAndNothingIsSmuggled) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"chunked then identity",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
           smuggled,
       400},
      {"gzip alone",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"chunked twice",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
       "0\r\n\r\n" + smuggled,
       400},
      {"chunked in one field, gzip in the next",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: gzip\r\n\r\n" + smuggled,
       400},
      {"unknown coding",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: foo, chunked\r\n\r\n"
       "0\r\n\r\n" + smuggled,
       501},
      {"content length list",
       "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello" + smuggled, 400},
      {"content length twice",
       "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n"
       "hello" + smuggled,
       400},
      // A field that is present names a coding; one that names none frames
      // nothing and must not leave the body to be read as a request.
      {"empty coding list",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n" + smuggled, 400},
      {"only commas",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , ,\r\n\r\n" + smuggled, 400},
      {"only commas, with a length",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,\r\nContent-Length: 5\r\n\r\n"
       "hello" + smuggled,
       400},
      {"HTTP/1.0 with a transfer coding",
       "POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" + smuggled,
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port_);
    client.Send(c.request);
    HttpResponse r = client.Read();
    EXPECT_EQ(r.status, c.status) << r.head;
    // One answer, then the connection ends: the bytes after the first
    // request are never read as a second one.
    std::optional<std::string> rest = client.RestUntilClosed(3s);
    ASSERT_TRUE(rest.has_value()) << "the connection stayed open";
    EXPECT_EQ(*rest, "");
  }
  // A request answered before the marker has its line before the marker's.
  const size_t logged = LogMark();
  const std::vector<std::string> lines = server_->LogLines();
  ASSERT_GE(lines.size(), logged);
  for (size_t i = 0; i < logged; ++i) {
    EXPECT_EQ(lines[i].find("/smuggled"), std::string::npos) << lines[i];
  }
}

TEST_F(HostileInputTest, ChunkedAfterOtherCodingsKeepsTheConnection) {
  HttpClient client(port_);
  client.Send(
      "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().status, 200);
  EXPECT_EQ(client.Read().status, 200);
  EXPECT_FALSE(client.PeerClosed(200ms));
}

TEST_F(HostileInputTest, HeadOfARedirectHasTheGetsLength) {
  HttpClient get(port_);
  HttpResponse g = get.Do("GET", "//health?x=1");
  ASSERT_EQ(g.status, 301);
  ASSERT_FALSE(g.body.empty());

  HttpClient head(port_);
  HttpResponse h = head.Do("HEAD", "//health?x=1");
  EXPECT_EQ(h.status, 301);
  EXPECT_EQ(h.Header("Content-Length"), std::to_string(g.body.size()));
  EXPECT_EQ(h.Header("Content-Type"), g.Header("Content-Type"));
  EXPECT_EQ(h.Header("Location"), g.Header("Location"));
  EXPECT_EQ(h.body, "");
  // Nothing of a body followed the HEAD answer: the next one reads cleanly.
  EXPECT_EQ(head.Do("GET", "/health").status, 200);
}

// What an idle kept-alive connection holds, whatever its last request and
// answer were. Measured at the margin: the resident memory that a second
// hundred connections add after the same exchange as the first hundred, so
// that what the allocator keeps from earlier answers does not count.
TEST(IdleConnectionMemoryTest, IdleConnectionsKeepLittleWhateverTheyLastAnswered) {
  // A fresh service, whose heap no earlier test has shaped, and a partner
  // with 200 cases for a full list page.
  constexpr int64_t kPartner = 7700;
  FixtureDb db(TestDb::Get().name);
  db.Exec("DELETE FROM service_cases WHERE partner_company_id = 7700");
  db.Exec("INSERT INTO service_cases (case_no, reported_at, customer_name, customer_phone, "
          "vehicle_label, partner_company_id) SELECT CONCAT('I-', seq), "
          "'2024-01-01' + INTERVAL seq MINUTE, CONCAT('Customer number ', seq), '0812345678', "
          "'Toyota Vios 1234', 7700 FROM seq_1_to_200");
  const int port = FreePort();
  ServerProcess server;
  server.StartServing(TestDb::Get().ServiceEnv(std::to_string(port)), port);

  const std::string redirect =
      "GET //r?" + std::string(1040000, '&') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Exchange {
    const char* name;
    std::string request;
    int status;
  };
  const Exchange exchanges[] = {
      {"health", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"list of 200", "GET /api/reports/cases/list?partner_company_id=" +
                          std::to_string(kPartner) + "&limit=200 HTTP/1.1\r\nHost: x\r\n\r\n",
       200},
      {"redirect of 6 MB", redirect, 301},
  };
  constexpr size_t kPerRound = kMeasure ? 50 : 5;
  // All stay open to the end, so that no connection's memory is freed and
  // taken up again by the next.
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.name);
    size_t resident[2] = {0, 0};
    for (size_t& after : resident) {
      for (size_t i = 0; i < kPerRound; ++i) {
        clients.push_back(std::make_unique<HttpClient>(port));
        clients.back()->Send(e.request);
        ASSERT_EQ(clients.back()->Read().status, e.status);
      }
      after = server.ResidentKiB();
    }
    if (kMeasure) {
      const double per_connection =
          (static_cast<double>(resident[1]) - static_cast<double>(resident[0])) / kPerRound;
      std::printf("%s: %.1f KiB per idle connection\n", e.name, per_connection);
      EXPECT_LE(per_connection, 16.0);
    }
  }
  for (auto& c : clients) EXPECT_EQ(c->Do("GET", "/health").status, 200);
  db.Exec("DELETE FROM service_cases WHERE partner_company_id = 7700");
}

// Unfinished heads share one budget: past it the oldest is shed to make
// room, so that a crowd of slow heads holds the budget and no more, and a
// new client is still served.
TEST(MemoryBudgetTest, SlowestHeadsAreShedFirst) {
  const int port = FreePort();
  auto env = TestDb::Get().ServiceEnv(std::to_string(port));
  env["HTTP_MEMORY_BUDGET_MIB"] = "4";
  env["APP_EVENT_LOOPS"] = "1";  // every head on the one loop that sheds
  ServerProcess server;
  server.StartServing(env, port);
  const size_t base = server.ResidentKiB();

  // Twelve heads of 600 kB each, never finished: twice the budget.
  const std::string head = "GET /health HTTP/1.1\r\nX-Long: ";
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<HttpClient>(port));
    Flood(slow.back()->fd(), head, "a", 600 * 1000, 500ms);
    // Read by the service (or shed) before the next starts: the heads
    // begin in order.
    ASSERT_TRUE(WaitUntil(2s, [&] {
      const std::optional<size_t> unread = UnreadByService(port, *slow.back());
      return !unread || *unread == 0;
    }));
  }
  EXPECT_EQ(Get(port, "/health").status, 200);
  if (kMeasure) {
    EXPECT_LT(server.PeakResidentKiB(), base + 4 * 1024 + 2 * 1024);
  }
  // The first ones were shed; the last one, the newest, still waits.
  EXPECT_TRUE(slow.front()->PeerClosed(2s)) << "the oldest head was kept";
  EXPECT_FALSE(slow.back()->PeerClosed(100ms)) << "the newest head was shed";
}

// At the cap, clients in the middle of a request keep their places and a
// new one is refused at once; kept-alive clients waiting for their next
// request give theirs up, the longest idle first, so that idle clients
// cannot keep new ones out.
TEST(ConnectionCapTest, AtTheCapIdleClientsMakeRoomAndBusyOnesKeepIt) {
  const int port = FreePort();
  auto env = TestDb::Get().ServiceEnv(std::to_string(port));
  env["HTTP_MAX_CONNECTIONS"] = "4";
  // Each loop makes room among its own connections, as each nginx worker
  // does: with one loop, the longest-idle connection is the server's.
  env["APP_EVENT_LOOPS"] = "1";
  const int admin = FreePort();
  env["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin);
  ServerProcess server;
  server.StartServing(env, port);
  // StartServing's own probe connection counts until the service sees it end.
  ASSERT_TRUE(WaitUntil(2s, [&] { return OpenConnections(admin) == 0; }))
      << OpenConnections(admin).value_or(-1) << " connections open";

  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<HttpClient>(port));
    held.back()->Send("GET /health HTTP/1.1\r\nHost: x\r\n");  // the header goes on
  }
  {
    HttpClient over(port);
    std::optional<std::string> answer = over.RestUntilClosed(2s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << *answer;
  }

  // Each finishes its request and waits, kept alive: held[0] longest.
  for (auto& c : held) {
    c->Send("\r\n");
    EXPECT_EQ(c->Read().status, 200);
  }
  EXPECT_EQ(Get(port, "/health").status, 200);
  EXPECT_TRUE(held[0]->PeerClosed(2s)) << "the longest-idle connection stayed open";
  for (size_t i = 1; i < held.size(); ++i) {
    EXPECT_EQ(held[i]->Do("GET", "/health").status, 200) << i;
  }
}

}  // namespace
}  // namespace tarvelin::testing
