// tarvelin: a read-only HTTP/JSON reporting service over service_cases.
// Start-up runs once: settings, database pool, report objects, route table,
// wrappers, HTTP server. A failure in any step ends the process with one log
// line and exit status 1.

#include <csignal>
#include <cstdlib>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "db/mysql.h"
#include "handlers/case_report_handler.h"
#include "repositories/case_report_repository.h"
#include "server/health.h"
#include "server/http_server.h"
#include "server/log.h"
#include "server/middleware.h"
#include "server/router.h"
#include "services/case_report_service.h"

namespace {

[[noreturn]] void Fatal(std::string_view what, const tarvelin::Error& err) {
  std::string line(what);
  line += err.text();
  tarvelin::log::Line(line);
  std::_Exit(1);
}

}  // namespace

int main() {
  using namespace tarvelin;
  // A client that vanishes mid-answer must cost an error code, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  Result<Config> cfg = Load(".env");
  if (!cfg) Fatal("load config failed: ", cfg.error());

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context ioc(static_cast<int>(threads));

  Result<std::unique_ptr<db::Pool>> pool = db::NewMySQL(ioc, cfg.value().MySQLDSN());
  if (!pool) Fatal("mysql connect failed: ", pool.error());

  auto repo = NewCaseReportRepository(pool.value().get());
  auto service = NewCaseReportService(repo.get());
  auto handler = NewCaseReportHandler(service.get());

  Router router;
  router.Handle("/health", Health);
  router.Handle("/api/reports/cases/list", [h = handler.get()](Request& req, Response& res) {
    return h->List(req, res);
  });
  router.Handle("/api/reports/cases/summary", [h = handler.get()](Request& req, Response& res) {
    return h->Summary(req, res);
  });

  HttpServer server(ioc, withCORS(withLogging(router.AsHandler())), HttpLimits{});

  log::Line("tarvelin started on :" + cfg.value().AppPort);
  Status served = server.ListenAndServe(cfg.value().AppPort, threads);
  if (!served) Fatal("server failed: ", served.error());
  return 0;
}
