// The metrics page written from known figures: its families in order, and
// how labels, counts, gauges and histograms come out.

#include "admin/metrics_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace tarvelin::admin {
namespace {

// Checks the text of the metrics page by filling a PageFigures with fixed numbers, having
// WriteMetricsPage turn it into a string and comparing that string's lines with the expected ones.
// Known() supplies the common figures by value, so a test can change its own copy without touching
// the others. Most tests read the page through Lines(), which keeps the lines that start with a
// given prefix in page order; one searches the whole page for exact fragments. The expected texts
// repeat the numbers set in Known(), so a change there has to be carried into them.
PageFigures Known() {
  PageFigures f;
  // Each slot holds only its own bucket's observations; the page adds them up. With 1 in slot 0
  // and 2 in slot 8, the le="0.1" line reads 1 and the le="0.25" line reads 1 + 2 = 3.
  Histogram::Snapshot fast;
  fast.counts[0] = 1;  // at most 0.5 ms
  fast.counts[8] = 2;  // at most 0.25 s
  // Set by hand, so it must equal the sum of the slots: the +Inf bucket and the _count line are
  // both expected to read 3.
  fast.count = 3;
  fast.sum_seconds = 0.25;
  // The second route has an empty histogram, which must still give a _count line of 0.
  f.http.routes = {{"/a", {{200, 3}}, fast}, {"other", {{400, 1}, {404, 2}}, {}}};
  f.http.routes[0].cut_off = {7, 0, 5, 0};  // write_timeout, shutdown, client_gone, exception
  f.http.in_flight = 2;
  f.http.client_gone = 4;
  f.http.refused_at_cap = 11;
  f.http.refused_over_budget = 12;
  f.connections_open = 5;
  // The empty wait histogram must still print its +Inf bucket, as 0. The connect failures are in
  // the order the page lists their causes: refused, timeout, login, other.
  f.pool = {.open = 3,
            .idle = 1,
            .in_use = 2,
            .waiting = 6,
            .opened = 7,
            .closed = 4,
            .statement_errors = 9,
            .refused_waiters = 13,
            .wait = {},
            .connect_failures = {3, 0, 2, 1}};
  // With the lag left empty the page has no replica lag family, which is why the list of families
  // in order doesn't name it.
  f.db_check = {.up = true, .last_success_age_seconds = 0.75, .replica_lag_seconds = {}};
  // The start time takes eleven significant digits, so a number format that keeps only six would
  // lose its end and fail the sample test.
  f.process = {.cpu_seconds = 1.5,
               .start_time_seconds = 1700000000.5,
               .virtual_memory_bytes = 4096,
               .resident_memory_bytes = 2048,
               .open_fds = 12,
               .max_fds = 1024};
  f.log_lines_dropped = 14;
  f.build = {"1.2.3", "abc1234"};
  return f;
}

std::vector<std::string> Lines(const PageFigures& f, const std::string& prefix) {
  std::string page;
  WriteMetricsPage(f, page);
  // getline would accept a last line without its line feed, so the ending is checked here. The
  // empty test comes first because back() on an empty string is undefined.
  EXPECT_TRUE(!page.empty() && page.back() == '\n');
  std::vector<std::string> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    // A match at position 0 only, so a prefix that is a metric's name doesn't pick up its "# HELP"
    // and "# TYPE" lines.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(MetricsPageTest, FamiliesComeInTheirOrder) {
  // Whole lists are compared, so a family that is missing, added or moved fails; a new one needs
  // its line here, in its place.
  EXPECT_EQ(Lines(Known(), "# TYPE "),
            (std::vector<std::string>{
                "# TYPE tarvelin_http_requests_total counter",
                "# TYPE tarvelin_http_request_duration_seconds histogram",
                "# TYPE tarvelin_http_requests_in_flight gauge",
                "# TYPE tarvelin_http_connections_open gauge",
                "# TYPE tarvelin_client_gone_cancellations_total counter",
                "# TYPE tarvelin_http_requests_unanswered_total counter",
                "# TYPE tarvelin_refusals_total counter",
                "# TYPE tarvelin_db_connections_open gauge",
                "# TYPE tarvelin_db_connections_idle gauge",
                "# TYPE tarvelin_db_connections_in_use gauge",
                "# TYPE tarvelin_db_pool_waiting gauge",
                "# TYPE tarvelin_db_pool_wait_seconds histogram",
                "# TYPE tarvelin_db_connections_opened_total counter",
                "# TYPE tarvelin_db_connections_closed_total counter",
                "# TYPE tarvelin_db_statement_errors_total counter",
                "# TYPE tarvelin_db_up gauge",
                "# TYPE tarvelin_db_last_success_age_seconds gauge",
                "# TYPE tarvelin_db_connect_failures_total counter",
                "# TYPE process_cpu_seconds_total counter",
                "# TYPE process_start_time_seconds gauge",
                "# TYPE process_virtual_memory_bytes gauge",
                "# TYPE process_resident_memory_bytes gauge",
                "# TYPE process_open_fds gauge",
                "# TYPE process_max_fds gauge",
                "# TYPE tarvelin_log_lines_dropped_total counter",
                "# TYPE tarvelin_build_info gauge",
            }));
}

TEST(MetricsPageTest, SamplesCarryTheFigures) {
  std::string page;
  WriteMetricsPage(Known(), page);
  // Each text is searched for anywhere in the page. The line feed at the end pins the full value,
  // so 1 can't match 14; one at the front pins the start of the line. The order of the samples is
  // not checked here.
  for (const char* line : {
           "tarvelin_http_requests_total{route=\"/a\",code=\"200\"} 3\n",
           "tarvelin_http_requests_total{route=\"other\",code=\"400\"} 1\n",
           "tarvelin_http_requests_total{route=\"other\",code=\"404\"} 2\n",
           "tarvelin_http_request_duration_seconds_bucket{route=\"/a\",le=\"0.0005\"} 1\n",
           "tarvelin_http_request_duration_seconds_bucket{route=\"/a\",le=\"0.1\"} 1\n",
           "tarvelin_http_request_duration_seconds_bucket{route=\"/a\",le=\"0.25\"} 3\n",
           "tarvelin_http_request_duration_seconds_bucket{route=\"/a\",le=\"+Inf\"} 3\n",
           "tarvelin_http_request_duration_seconds_sum{route=\"/a\"} 0.25\n",
           "tarvelin_http_request_duration_seconds_count{route=\"/a\"} 3\n",
           "tarvelin_http_request_duration_seconds_count{route=\"other\"} 0\n",
           "\ntarvelin_http_requests_in_flight 2\n",
           "\ntarvelin_http_connections_open 5\n",
           "\ntarvelin_client_gone_cancellations_total 4\n",
           "\ntarvelin_db_connections_open 3\n",
           "\ntarvelin_db_connections_idle 1\n",
           "\ntarvelin_db_connections_in_use 2\n",
           "\ntarvelin_db_pool_waiting 6\n",
           "\ntarvelin_db_pool_wait_seconds_bucket{le=\"+Inf\"} 0\n",
           "\ntarvelin_db_connections_opened_total 7\n",
           "\ntarvelin_db_connections_closed_total 4\n",
           "\ntarvelin_db_statement_errors_total 9\n",
           "\ntarvelin_db_up 1\n",
           "\ntarvelin_db_last_success_age_seconds 0.75\n",
           "\nprocess_cpu_seconds_total 1.5\n",
           "\nprocess_start_time_seconds 1700000000.5\n",
           "\nprocess_max_fds 1024\n",
           "# HELP process_open_fds Number of open file descriptors.\n",
           "\ntarvelin_refusals_total{reason=\"connection_cap\"} 11\n",
           "\ntarvelin_refusals_total{reason=\"memory_budget\"} 12\n",
           "\ntarvelin_refusals_total{reason=\"db_waiters\"} 13\n",
           "\ntarvelin_log_lines_dropped_total 14\n",
           "\ntarvelin_build_info{version=\"1.2.3\",commit=\"abc1234\"} 1\n",
       }) {
    EXPECT_NE(page.find(line), std::string::npos) << line << " is not in\n" << page;
  }
}

// Every cause of a failed opening has its sample, in a fixed order, from
// the start: rate() then sees the first failure of each. A database never
// checked yet is down.
TEST(MetricsPageTest, ConnectFailuresCarryEveryCause) {
  const std::vector<std::string> known = {
      "tarvelin_db_connect_failures_total{cause=\"refused\"} 3",
      "tarvelin_db_connect_failures_total{cause=\"timeout\"} 0",
      "tarvelin_db_connect_failures_total{cause=\"login\"} 2",
      "tarvelin_db_connect_failures_total{cause=\"other\"} 1",
  };
  EXPECT_EQ(Lines(Known(), "tarvelin_db_connect_failures_total{"), known);
  // Nothing is filled in, so this shows what the page reports before any figure has been gathered.
  const PageFigures fresh;
  EXPECT_EQ(Lines(fresh, "tarvelin_db_connect_failures_total{"),
            (std::vector<std::string>{
                "tarvelin_db_connect_failures_total{cause=\"refused\"} 0",
                "tarvelin_db_connect_failures_total{cause=\"timeout\"} 0",
                "tarvelin_db_connect_failures_total{cause=\"login\"} 0",
                "tarvelin_db_connect_failures_total{cause=\"other\"} 0",
            }));
  // The blank ends the name, so a longer name with the same start wouldn't match.
  EXPECT_EQ(Lines(fresh, "tarvelin_db_up "), (std::vector<std::string>{"tarvelin_db_up 0"}));
}

// Every route has every cut-off, from 0, in a fixed order: a rate over them
// never misses the first one, and no client can add a label.
TEST(MetricsPageTest, EveryRouteHasEveryCutOff) {
  // The prefix stops before the brace, so a sample without labels would be listed too and fail the
  // comparison. Route "other" sets no cut-offs in Known(), yet its four zeros are expected.
  EXPECT_EQ(
      Lines(Known(), "tarvelin_http_requests_unanswered_total"),
      (std::vector<std::string>{
          R"(tarvelin_http_requests_unanswered_total{route="/a",outcome="write_timeout"} 7)",
          R"(tarvelin_http_requests_unanswered_total{route="/a",outcome="shutdown"} 0)",
          R"(tarvelin_http_requests_unanswered_total{route="/a",outcome="client_gone"} 5)",
          R"(tarvelin_http_requests_unanswered_total{route="/a",outcome="exception"} 0)",
          R"(tarvelin_http_requests_unanswered_total{route="other",outcome="write_timeout"} 0)",
          R"(tarvelin_http_requests_unanswered_total{route="other",outcome="shutdown"} 0)",
          R"(tarvelin_http_requests_unanswered_total{route="other",outcome="client_gone"} 0)",
          R"(tarvelin_http_requests_unanswered_total{route="other",outcome="exception"} 0)",
      }));
}

// A build whose texts need escaping still makes one well-formed sample.
TEST(MetricsPageTest, BuildLabelsAreEscaped) {
  PageFigures f = Known();
  // The version holds a real quote, the commit a real backslash and a real line feed. In the raw
  // string expected below, each appears as two characters. An unescaped line feed would split the
  // sample, and Lines() would return only its first half.
  f.build = {"1.0.0\"x", "a\\b\nc"};
  EXPECT_EQ(
      Lines(f, "tarvelin_build_info{"),
      (std::vector<std::string>{R"(tarvelin_build_info{version="1.0.0\"x",commit="a\\b\nc"} 1)"}));
}

// The lag gauge stands beside the database check, and only when a bound is
// set; -1 is written as it is.
TEST(MetricsPageTest, ReplicaLagOnlyWithItsBound) {
  EXPECT_EQ(Lines(Known(), "tarvelin_db_replica_lag_seconds"), std::vector<std::string>{});
  // Both pairs must have the same type for the braced list to compile, hence 12.0 rather than 12;
  // the page writes it without a decimal point.
  for (const auto& [lag, sample] : {std::pair{12.0, "tarvelin_db_replica_lag_seconds 12"},
                                    std::pair{-1.0, "tarvelin_db_replica_lag_seconds -1"}}) {
    PageFigures f = Known();
    f.db_check.replica_lag_seconds = lag;
    EXPECT_EQ(Lines(f, "tarvelin_db_replica_lag_seconds"), std::vector<std::string>{sample});
    const std::vector<std::string> types = Lines(f, "# TYPE tarvelin_db_");
    const auto age =
        std::find(types.begin(), types.end(), "# TYPE tarvelin_db_last_success_age_seconds gauge");
    ASSERT_NE(age, types.end());
    // The age family could be the last one listed; this stops the test before age[1] would read
    // past the end.
    ASSERT_NE(age + 1, types.end());
    EXPECT_EQ(age[1], "# TYPE tarvelin_db_replica_lag_seconds gauge");
    EXPECT_EQ(Lines(f, "# HELP tarvelin_db_replica_lag_seconds ").size(), 1u);
  }
}

TEST(MetricsPageTest, ProcessFiguresNotReadAreLeftOut) {
  PageFigures f = Known();
  // Clears all the process figures, so the one set next must be the only sample and the only "#
  // TYPE" line: a figure not read leaves no header and no 0 behind.
  f.process = {};
  f.process.open_fds = 12;
  EXPECT_EQ(Lines(f, "process_"), (std::vector<std::string>{"process_open_fds 12"}));
  EXPECT_EQ(Lines(f, "# TYPE process_"),
            (std::vector<std::string>{"# TYPE process_open_fds gauge"}));
}

}  // namespace
}  // namespace tarvelin::admin
