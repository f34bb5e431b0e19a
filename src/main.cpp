// tarvelin: a read-only HTTP/JSON reporting service over service_cases.
// Start-up runs once: settings, database pool, report objects, route table,
// wrappers, HTTP server. A failure in any step ends the process with one log
// line and exit status 1.

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>

#include "admin/admin_port.h"
#include "admin/admin_routes.h"
#include "database/mysql.h"
#include "front/accept_loop.h"
#include "front/event_loops.h"
#include "front/http_metrics.h"
#include "front/http_server.h"
#include "front/middleware.h"
#include "front/router.h"
#include "reports/case_report_handler.h"
#include "reports/case_report_repository.h"
#include "reports/case_report_service.h"
#include "reports/health.h"
#include "settings/config.h"
#include "settings/limits.h"
#include "shared/build_info.h"
#include "shared/log.h"
#include "shared/run_to_end.h"

namespace tarvelin {
namespace {

[[noreturn]] void Fatal(std::string_view what, const Error& err) {
  std::string line(what);
  line += err.text();
  log::Line(line);
  // _Exit runs no exit handler that would.
  log::Flush(std::chrono::seconds(1));
  std::_Exit(1);
}

// Every client connection costs a descriptor: take all the system allows.
void RaiseDescriptorLimit() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The connection cap, kept below the descriptor limit so that the pool, the
// admin port's few connections, the log and the listener always find
// descriptors of their own.
size_t ConnectionCap(size_t wanted) {
  // The pool's 25, the admin port's 16, the connections let in while idle
  // ones close (8), the log, the listeners, and room to spare.
  constexpr rlim_t kReserve = 128;
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t room = lim.rlim_cur > kReserve ? lim.rlim_cur - kReserve : 1;
  return std::min<size_t>(wanted, static_cast<size_t>(room));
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

database::PoolLimits PoolLimitsOf(const settings::Limits& lim) {
  database::PoolLimits pool;
  pool.connect_timeout = lim.db_connect_timeout;
  pool.max_waiters = lim.db_max_waiters;
  return pool;
}

// The log's format is read first, so that every line takes it, even the one
// of a failed start-up; an invalid one keeps the text format, in which
// LoadLimits then refuses it.
void UseLogFormat() {
  const Result<log::Format> format = settings::LoadLogFormat();
  if (format) log::SetFormat(format.value());
}

// What the process needs of the system before anything else.
void PrepareProcess() {
  // A client that vanishes mid-answer must cost an error code, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  // Buffers of a quarter MiB or more (a long head, a long keyword's
  // statement) come from and go back to the system at once. By default
  // glibc raises this threshold to the largest block freed so far, after
  // which such buffers stay in the heap when freed.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
}

front::HttpLimits HttpLimitsOf(const settings::Limits& lim) {
  front::HttpLimits http;
  http.read_header = lim.read_header;
  http.read_request = lim.read_request;
  http.write_response = lim.write_response;
  http.idle = lim.idle;
  http.max_connections = ConnectionCap(lim.max_connections);
  return http;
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
                    const front::HttpLimits& http_limits) {
  AdminSide admin;
  if (lim.admin_addr.empty()) return admin;
  admin.routes = std::make_unique<admin::AdminRoutes>(ioc.get_executor(), pool, metrics, serving);
  const BuildInfo build = ThisBuild();
  admin.routes->ShowBuild({build.version, build.commit});
  auto listening = front::ListenAt(ioc, lim.admin_addr);
  if (!listening) Fatal("admin listener failed: ", listening.error());
  admin.port = std::make_unique<admin::AdminPort>(std::move(listening).value(),
                                                  admin.routes->AsHandler(), http_limits);
  return admin;
}

// The first signal stops gracefully; a second one ends the process at once.
void StopOnSignal(boost::asio::signal_set& signals, front::HttpServer& server, database::Pool* pool,
                  reports::SchemaWatch* watch, std::chrono::steady_clock::duration grace) {
  using log::Line;
  signals.async_wait([&signals, &server, pool, watch, grace](boost::system::error_code ec,
                                                             int signo) {
    if (ec) return;
    Line(std::string("tarvelin stopping on ") + (signo == SIGTERM ? "SIGTERM" : "SIGINT") +
         ": finishing requests in progress");
    // A request cancelled at the bound leaves a KILL on its way to the
    // database; stopping before it lands would leave the statement running.
    watch->Stop();
    server.Shutdown(grace, [pool, watch] { return pool->kills_in_flight() == 0 && watch->idle(); });
    signals.async_wait([](boost::system::error_code ec2, int) {
      if (ec2) return;
      Line("tarvelin stopped at once on a second signal");
      // "At once": standard error gets a moment, not a wait for its reader.
      log::Flush(std::chrono::milliseconds(100));
      std::_Exit(1);
    });
  });
}

}  // namespace
}  // namespace tarvelin

int main() {
  using namespace tarvelin;
  PrepareProcess();

  Result<settings::Config> cfg = settings::Load(".env");
  UseLogFormat();
  if (!cfg) Fatal("load config failed: ", cfg.error());
  Result<settings::Limits> limits = settings::LoadLimits();
  if (!limits) Fatal("load config failed: ", limits.error());
  const settings::Limits& lim = limits.value();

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
      database::NewMySql(ioc, cfg.value().MySqlDsn(), PoolLimitsOf(lim));
  if (!pool) Fatal("mysql connect failed: ", pool.error());

  std::unique_ptr<reports::SchemaWatch> watch = StartSchemaWatch(lim, pool.value().get(), ioc);
  auto repo = reports::NewCaseReportRepository(pool.value().get(), watch.get());
  auto service = reports::NewCaseReportService(repo.get());
  auto handler = reports::NewCaseReportHandler(service.get());

  front::Router router;
  AddRoutes(router, handler.get());
  front::HttpServer server(loops, front::WithCors(front::WithLogging(router.AsHandler())),
                           http_limits, metrics, &budget);

  AdminSide admin = OpenAdmin(ioc, lim, *pool.value(), metrics, server.state(), http_limits);

  boost::asio::signal_set signals(ioc, SIGTERM, SIGINT);
  StopOnSignal(signals, server, pool.value().get(), watch.get(), lim.shutdown_grace);

  log::Line("tarvelin started on :" + cfg.value().app_port);
  // The default log's start-up lines are fixed; an operator who opted into
  // the admin port gets the build on its line.
  if (admin.port) {
    const BuildInfo build = ThisBuild();
    log::Line("admin listening on " + lim.admin_addr + ", tarvelin " + std::string(build.version) +
              " (commit " + std::string(build.commit) + ")");
  }
  Status served = server.ListenAndServe(cfg.value().app_port);
  // The admin port answers until serving has ended, a drain included.
  if (admin.port) admin.port->Close();
  if (!served) Fatal("server failed: ", served.error());
  log::Line("tarvelin stopped");
  return 0;
}
