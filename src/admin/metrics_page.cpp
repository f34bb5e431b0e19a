/*
 * Turns one PageFigures snapshot into the text of a scrape, appending to a single string and
 * reading no live state or clock. The text format wants the lines of a family kept together, so
 * the writers open a family with metrics::Family and finish its samples before they open the next.
 * Single covers a family of one unlabelled sample; the other helpers loop over routes or causes,
 * or list their samples by hand. WriteMetricsPage calls the helpers in turn, and that order is the
 * order of the page.
 */
#include "admin/metrics_page.h"

#include <cstdint>
#include <optional>

#include "shared/metrics_text.h"

namespace tarvelin::admin {

namespace {

// A family of one unlabelled sample; the value's type picks how it is
// written (a count as an integer, a gauge as a double).
template <typename T>
void Single(std::string& out, const char* name, const char* type, const char* help, T value) {
  // The same name goes to both calls, so a header and its sample cannot drift apart.
  metrics::Family(out, name, type, help);
  metrics::Sample(out, name, {}, value);
}

// A route whose `answered` list is empty gets no line in the request counter, but still gets its
// histogram.
void WriteHttp(const front::HttpFigures& http, size_t connections_open, std::string& out) {
  metrics::Family(out, "tarvelin_http_requests_total", "counter",
                  "Requests answered on the public port, by route and status.");
  // The label below is a view of exactly three characters, so the buffer needs no terminator. It
  // is reused for each status: Sample has to write the label out before the next pass overwrites
  // it.
  char code[4];
  for (const front::HttpFigures::Route& route : http.routes) {
    for (const front::HttpFigures::Answered& a : route.answered) {
      // Digits from the left: 404 gives 404 / 100 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4. This
      // holds for 0 to 999; from 1000 on the first character would lie past '9'.
      code[0] = static_cast<char>('0' + a.status / 100);
      code[1] = static_cast<char>('0' + a.status / 10 % 10);
      code[2] = static_cast<char>('0' + a.status % 10);
      metrics::Sample(out, "tarvelin_http_requests_total",
                      {{"route", route.name}, {"code", std::string_view(code, 3)}}, a.count);
    }
  }
  metrics::Family(out, "tarvelin_http_request_duration_seconds", "histogram",
                  "Time from a request's first byte until its answer was written.");
  // A second pass over the routes, because the histogram's samples must follow their own header
  // and cannot be mixed into the counter's family above.
  for (const front::HttpFigures::Route& route : http.routes) {
    metrics::HistogramSamples(out, "tarvelin_http_request_duration_seconds", {"route", route.name},
                              route.latency);
  }
  // Gauges are cast to double here and in WritePool, while counts go in with their own type, since
  // that type decides how Sample writes them.
  Single(out, "tarvelin_http_requests_in_flight", "gauge", "Requests read and not yet answered.",
         static_cast<double>(http.in_flight));
  Single(out, "tarvelin_http_connections_open", "gauge",
         "Client connections open on the public port.", static_cast<double>(connections_open));
  Single(out, "tarvelin_client_gone_cancellations_total", "counter",
         "Requests whose database work was cancelled because the client left.", http.client_gone);
}

// Every route's cut-offs, each written from 0, so that a rate over them
// never misses its first one. The histogram counts every request once in
// this family or in tarvelin_http_requests_total.
void WriteCutOffs(const front::HttpFigures& http, std::string& out) {
  metrics::Family(out, "tarvelin_http_requests_unanswered_total", "counter",
                  "Requests cut off without an answer, by route and why.");
  for (const front::HttpFigures::Route& route : http.routes) {
    // `k` indexes both kCutOffNames and the route's counts, so the two must keep the same order.
    for (size_t k = 0; k < front::kCutOffs; ++k) {
      metrics::Sample(out, "tarvelin_http_requests_unanswered_total",
                      {{"route", route.name}, {"outcome", front::kCutOffNames[k]}},
                      route.cut_off[k]);
    }
  }
}

// Joins counts from two owners, the public port and the pool, in one family, so that a sum over
// `reason` covers them all. The pool's count is therefore written here and not in WritePool, where
// it would need a second header of the same name.
void WriteRefusals(const front::HttpFigures& http, const database::PoolFigures& pool,
                   std::string& out) {
  metrics::Family(out, "tarvelin_refusals_total", "counter",
                  "Connections and requests refused at a limit, by the limit.");
  metrics::Sample(out, "tarvelin_refusals_total", {{"reason", "connection_cap"}},
                  http.refused_at_cap);
  metrics::Sample(out, "tarvelin_refusals_total", {{"reason", "memory_budget"}},
                  http.refused_over_budget);
  metrics::Sample(out, "tarvelin_refusals_total", {{"reason", "db_waiters"}}, pool.refused_waiters);
}

void WriteLogAndBuild(const PageFigures& figures, std::string& out) {
  Single(out, "tarvelin_log_lines_dropped_total", "counter",
         "Log lines dropped because standard error did not keep up.", figures.log_lines_dropped);
  metrics::Family(out, "tarvelin_build_info", "gauge",
                  "The version and commit the service was built from; always 1.");
  // The information is in the labels; a value of 1 lets a query multiply another series by this
  // one to attach the version without changing its numbers. Both labels are empty when no build
  // was handed in.
  metrics::Sample(out, "tarvelin_build_info",
                  {{"version", figures.build.version}, {"commit", figures.build.commit}}, 1.0);
}

// Opened and closed are counters beside the `open` gauge because a level hides turnover: five
// connections closed and five opened between two scrapes can leave the gauge where it was.
void WritePool(const database::PoolFigures& pool, std::string& out) {
  Single(out, "tarvelin_db_connections_open", "gauge", "Database connections open.",
         static_cast<double>(pool.open));
  Single(out, "tarvelin_db_connections_idle", "gauge", "Database connections idle in the pool.",
         static_cast<double>(pool.idle));
  Single(out, "tarvelin_db_connections_in_use", "gauge", "Database connections lent to requests.",
         static_cast<double>(pool.in_use));
  Single(out, "tarvelin_db_pool_waiting", "gauge", "Requests queued for a database connection.",
         static_cast<double>(pool.waiting));
  metrics::Family(out, "tarvelin_db_pool_wait_seconds", "histogram",
                  "Time each statement waited for a database connection or a free slot.");
  // The wait is measured for the pool as a whole, so the label pair that holds the route in
  // WriteHttp is empty here.
  metrics::HistogramSamples(out, "tarvelin_db_pool_wait_seconds", {}, pool.wait);
  Single(out, "tarvelin_db_connections_opened_total", "counter", "Database connections opened.",
         pool.opened);
  Single(out, "tarvelin_db_connections_closed_total", "counter", "Database connections closed.",
         pool.closed);
  Single(out, "tarvelin_db_statement_errors_total", "counter",
         "Statements that failed, cancellations not counted.", pool.statement_errors);
}

// Whether the database lets reports run, the replica's lag when it is held
// to a bound, and connections that failed to open by cause: every cause
// always, so that rate() starts from 0.
void WriteDbCheck(const DbCheckFigures& check, const database::ConnectFailureCounts& failures,
                  std::string& out) {
  // The 5 s in this help text is Readiness::kFresh written out by hand; a change to the constant
  // has to be made here too.
  Single(out, "tarvelin_db_up", "gauge",
         "1 when the last readiness check of the database succeeded within 5 s, else 0.",
         check.up ? 1.0 : 0.0);
  Single(out, "tarvelin_db_last_success_age_seconds", "gauge",
         "Seconds since the last readiness check that succeeded (before the first, since "
         "start-up).",
         check.last_success_age_seconds);
  // Without a lag bound the family is left out altogether. With one it is written on every scrape,
  // so the series does not vanish when replication stops; a rule such as "lag below 10" would take
  // the -1 for a good value and must exclude negatives.
  if (check.replica_lag_seconds) {
    Single(out, "tarvelin_db_replica_lag_seconds", "gauge",
           "Seconds the replica was behind its primary at the last readiness check, or -1 when "
           "it read no lag (replication stopped, not a replica, the check failed).",
           *check.replica_lag_seconds);
  }
  metrics::Family(out, "tarvelin_db_connect_failures_total", "counter",
                  "Database connections that failed to open, the pool's and the readiness "
                  "check's, by cause.");
  using database::ConnectCause;
  // Each label is paired with its enumerator, which gives the index into `failures`, so the order
  // of this list affects only the order of the lines. A new cause needs a pair here, or its
  // failures stay off the page.
  for (const auto& [cause, label] :
       {std::pair{ConnectCause::kRefused, "refused"}, std::pair{ConnectCause::kTimeout, "timeout"},
        std::pair{ConnectCause::kLogin, "login"}, std::pair{ConnectCause::kOther, "other"}}) {
    metrics::Sample(out, "tarvelin_db_connect_failures_total", {{"cause", label}},
                    failures[static_cast<size_t>(cause)]);
  }
}

// A figure /proc did not give is left out, family and all.
void WriteProcess(const ProcessFigures& process, std::string& out) {
  // `value` is a reference into `process`, which outlives the loop, so the table copies no figure.
  struct Figure {
    const char* name;
    const char* type;
    const char* help;
    const std::optional<double>& value;
  };
  for (const Figure& f : {
           // These names carry no tarvelin_ prefix because they are the standard ones of the
           // Prometheus client libraries, which ready-made dashboards look for.
           Figure{"process_cpu_seconds_total", "counter",
                  "Total user and system CPU time spent in seconds.", process.cpu_seconds},
           Figure{"process_start_time_seconds", "gauge",
                  "Start time of the process since unix epoch in seconds.",
                  process.start_time_seconds},
           Figure{"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                  process.virtual_memory_bytes},
           Figure{"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                  process.resident_memory_bytes},
           Figure{"process_open_fds", "gauge", "Number of open file descriptors.",
                  process.open_fds},
           Figure{"process_max_fds", "gauge", "Maximum number of open file descriptors.",
                  process.max_fds},
       }) {
    // Tests whether the figure is present, not whether it is zero: 0.0 is written as a sample, an
    // empty optional writes nothing.
    if (f.value) Single(out, f.name, f.type, f.help, *f.value);
  }
}

}  // namespace

// `out` is not cleared first, so a string that already holds a page would end up declaring each
// family twice. The connect failures come from the pool's snapshot, although they are written with
// the database check.
void WriteMetricsPage(const PageFigures& figures, std::string& out) {
  WriteHttp(figures.http, figures.connections_open, out);
  WriteCutOffs(figures.http, out);
  WriteRefusals(figures.http, figures.pool, out);
  WritePool(figures.pool, out);
  WriteDbCheck(figures.db_check, figures.pool.connect_failures, out);
  WriteProcess(figures.process, out);
  WriteLogAndBuild(figures, out);
}

}  // namespace tarvelin::admin
