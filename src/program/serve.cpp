#include "program/serve.h"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "admin/admin_port.h"
#include "admin/admin_routes.h"
#include "database/mysql.h"
#include "front/accept_loop.h"
#include "front/event_loops.h"
#include "front/http_metrics.h"
#include "front/http_server.h"
#include "front/middleware.h"
#include "front/router.h"
#include "program/process.h"
#include "program/signals.h"
#include "program/start_up.h"
#include "reports/case_report_handler.h"
#include "reports/case_report_repository.h"
#include "reports/case_report_service.h"
#include "reports/case_sql.h"
#include "reports/health.h"
#include "settings/command_line.h"
#include "settings/config.h"
#include "settings/limits.h"
#include "shared/host_port.h"
#include "shared/log.h"
#include "shared/run_to_end.h"

namespace tarvelin::program {
namespace {

[[noreturn]] void Fatal(std::string_view what, const Error& err) {
  std::string line(what);
  line += err.text();
  log::Line(line);
  // _Exit runs no exit handler that would.
  log::Flush(std::chrono::seconds(1));
  std::_Exit(1);
}

constexpr const char* kHealth = "/health";
constexpr const char* kList = "/api/reports/cases/list";
constexpr const char* kSummary = "/api/reports/cases/summary";

void AddRoutes(front::Router& router, reports::CaseReportHandler* handler) {
  router.Handle(kHealth, reports::Health);
  router.Handle(kList, [handler](front::Request& req, front::Response& res) {
    return handler->List(req, res);
  });
  router.Handle(kSummary, [handler](front::Request& req, front::Response& res) {
    return handler->Summary(req, res);
  });
}

// The statements are worded for service_cases as the server last described
// it, asked now and again every DB_SCHEMA_CHECK_INTERVAL.
std::unique_ptr<reports::SchemaWatch> StartSchemaWatch(const settings::Limits& lim,
                                                       database::Pool* pool,
                                                       boost::asio::io_context& ioc) {
  if (lim.literal_sql) return std::make_unique<reports::SchemaWatch>();
  auto watch = std::make_unique<reports::SchemaWatch>(pool, ioc.get_executor(),
                                                      lim.db_schema_check_interval);
  RunToEnd<bool>(ioc, [&watch](boost::asio::any_io_executor) -> boost::asio::awaitable<bool> {
    co_await watch->Refresh();
    co_return true;
  });
  watch->Start();
  return watch;
}

// The admin port's routes and listener; both empty without ADMIN_ADDR.
struct AdminSide {
  std::unique_ptr<admin::AdminRoutes> routes;
  std::unique_ptr<admin::AdminPort> port;
};

AdminSide OpenAdmin(boost::asio::io_context& ioc, const settings::Limits& lim, database::Pool& pool,
                    const front::HttpMetrics& metrics, const front::ServingState& serving,
                    const front::HttpLimits& http_limits, const BuildInfo& build) {
  AdminSide admin;
  if (lim.admin_addr.empty()) return admin;
  admin.routes = std::make_unique<admin::AdminRoutes>(
      ioc.get_executor(), pool, metrics, serving, reports::ReadinessSql(), lim.db_max_replica_lag);
  admin.routes->ShowBuild({build.version, build.commit});
  auto listening = front::ListenAt(ioc, lim.admin_addr);
  if (!listening) Fatal("admin listener failed: ", listening.error());
  admin.port = std::make_unique<admin::AdminPort>(std::move(listening).value(),
                                                  admin.routes->AsHandler(), http_limits);
  return admin;
}

// The line of a failed start-up takes the log's format too, when
// LOG_FORMAT itself is valid.
[[noreturn]] void FailStart(const Error& err) {
  const Result<log::Format> format = settings::LoadLogFormat();
  if (format) log::SetFormat(format.value());
  Fatal("", err);
}

}  // namespace

int Serve(const BuildInfo& build) {
  PrepareProcess();
  Result<Settings> loaded = LoadSettings();
  if (!loaded) FailStart(loaded.error());
  const settings::Config& cfg = loaded.value().cfg;
  const settings::Limits& lim = loaded.value().lim;
  log::SetFormat(lim.log_format);

  const front::HttpLimits http_limits = HttpLimitsOf(lim);
  // Outlive the event loops: a session the loop destroys at its end still
  // counts its request and gives its bytes back.
  front::HttpMetrics metrics({kHealth, kList, kSummary},
                             {http_limits.max_connections, lim.memory_budget_mib});
  front::ByteBudget budget(lim.memory_budget_mib << 20);

  // The loops outlive the pool, whose connections live on the loops of the
  // requests that opened them.
  front::EventLoops loops(lim.event_loops);
  boost::asio::io_context& ioc = loops.First();

  Result<std::unique_ptr<database::Pool>> pool =
      database::NewMySql(ioc, cfg.MySqlDsn(), loaded.value().tls, PoolLimitsOf(lim));
  if (!pool) Fatal("mysql connect failed: ", pool.error());
  const Status replica = CheckReplicaAccess(ioc, *pool.value(), lim);
  if (!replica.ok()) Fatal("", replica.error());

  std::unique_ptr<reports::SchemaWatch> watch = StartSchemaWatch(lim, pool.value().get(), ioc);
  auto repo = reports::NewCaseReportRepository(pool.value().get(), watch.get());
  auto service = reports::NewCaseReportService(repo.get());
  auto handler = reports::NewCaseReportHandler(service.get(), loaded.value().verifier.get());

  front::Router router;
  AddRoutes(router, handler.get());
  front::HttpServer server(loops, front::WithCors(front::WithLogging(router.AsHandler())),
                           http_limits, metrics, &budget);

  AdminSide admin = OpenAdmin(ioc, lim, *pool.value(), metrics, server.state(), http_limits, build);
  const ServingSignals signals(ioc, server, pool.value().get(), watch.get(), lim.shutdown_grace);

  // Without APP_HOST the line stays ":PORT", every interface.
  log::Line("tarvelin started on " + JoinHostPort(lim.app_host, cfg.app_port));
  // Only an operator who turned the tokens on gets this line.
  if (const auth::TokenVerifier* v = loaded.value().verifier.get()) {
    log::Line("reports need bearer tokens: " + v->key().description() + ", partners in claim " +
              loaded.value().auth.partner_claim);
  }
  // The default log's start-up lines are fixed; an operator who opted into
  // the admin port gets the build on its line.
  if (admin.port) {
    log::Line("admin listening on " + lim.admin_addr + ", " + settings::VersionText(build));
  }
  Status served = server.ListenAndServe(lim.app_host, cfg.app_port);
  // The admin port answers until serving has ended, a drain included.
  if (admin.port) admin.port->Close();
  if (!served) Fatal("server failed: ", served.error());
  log::Line("tarvelin stopped");
  return 0;
}

}  // namespace tarvelin::program
