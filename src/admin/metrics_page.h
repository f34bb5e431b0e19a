#pragma once
// The admin port's /metrics page: every family in the Prometheus text
// format (0.0.4), written from plain snapshots of their owners. The only
// place that names the families and words their help.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "admin/process_metrics.h"
#include "admin/readiness.h"
#include "database/pool_figures.h"
#include "front/http_metrics.h"

namespace tarvelin::admin {

// The build the service runs, handed in by start-up (shared/build_info.h).
struct BuildFigures {
  std::string_view version;
  std::string_view commit;
};

// One scrape's figures, taken just before the page is written.
struct PageFigures {
  front::HttpFigures http;
  size_t connections_open = 0;  // the public port's client connections
  database::PoolFigures pool;
  DbCheckFigures db_check;
  ProcessFigures process;
  uint64_t log_lines_dropped = 0;
  BuildFigures build;
};

// Appends the page: the public port's requests and how they ended, the
// refusals, the pool, the database check and failed openings, the process,
// the log and the build.
void WriteMetricsPage(const PageFigures& figures, std::string& out);

}  // namespace tarvelin::admin
