// tarvelin: a read-only HTTP/JSON reporting service over service_cases.
// Without an argument, start-up runs once: settings, database pool, report
// objects, route table, wrappers, HTTP server, signals. A failure in any
// step ends the process with one log line and exit status 1. --version,
// --help and --check print what they found and exit; any other command line
// exits 2 (settings/command_line.h).

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "admin/admin_port.h"
#include "admin/admin_routes.h"
#include "database/mysql.h"
#include "database/probe.h"
#include "front/accept_loop.h"
#include "front/event_loops.h"
#include "front/http_metrics.h"
#include "front/http_server.h"
#include "front/middleware.h"
#include "front/router.h"
#include "reports/case_report_handler.h"
#include "reports/case_report_repository.h"
#include "reports/case_report_service.h"
#include "reports/case_sql.h"
#include "reports/health.h"
#include "settings/command_line.h"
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

// The signals that leave the service running, with a line each.
constexpr int kNotedSignals[] = {SIGHUP, SIGUSR1, SIGUSR2};

// What the process needs of the system before anything else.
void PrepareProcess() {
  // Until serving notes them, these signals do nothing rather than end the
  // process.
  for (int signo : kNotedSignals) std::signal(signo, SIG_IGN);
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
  admin.routes = std::make_unique<admin::AdminRoutes>(ioc.get_executor(), pool, metrics, serving,
                                                      reports::ReadinessSql());
  const BuildInfo build = ThisBuild();
  admin.routes->ShowBuild({build.version, build.commit});
  auto listening = front::ListenAt(ioc, lim.admin_addr);
  if (!listening) Fatal("admin listener failed: ", listening.error());
  admin.port = std::make_unique<admin::AdminPort>(std::move(listening).value(),
                                                  admin.routes->AsHandler(), http_limits);
  return admin;
}

// "SIGHUP" for SIGHUP.
std::string SignalName(int signo) { return std::string("SIG") + ::sigabbrev_np(signo); }

// The first stop signal drains; a second one of any of them during the
// drain ends the process at once.
void StopOnSignal(boost::asio::signal_set& signals, front::HttpServer& server, database::Pool* pool,
                  reports::SchemaWatch* watch, std::chrono::steady_clock::duration grace) {
  using log::Line;
  signals.async_wait([&signals, &server, pool, watch, grace](boost::system::error_code ec,
                                                             int signo) {
    if (ec) return;
    Line("tarvelin stopping on " + SignalName(signo) + ": finishing requests in progress");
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

// Settings are read at start-up only, and the log goes to standard error:
// there is nothing to reload and no file to reopen, so each of these
// signals gets one line saying so.
std::string NoteOn(int signo) {
  const std::string line = "tarvelin ignores " + SignalName(signo);
  if (signo == SIGHUP) return line + ": settings are read at start-up only, a restart applies them";
  if (signo == SIGUSR1) return line + ": the log goes to standard error, no file to reopen";
  return line + ": it has no meaning for tarvelin";
}

void NoteSignals(boost::asio::signal_set& signals) {
  signals.async_wait([&signals](boost::system::error_code ec, int signo) {
    if (ec) return;
    log::Line(NoteOn(signo));
    NoteSignals(signals);
  });
}

// The settings of both start-up and --check, with the same errors.
struct Settings {
  settings::Config cfg;
  settings::Limits lim;
};

Result<Settings> LoadSettings() {
  Result<settings::Config> cfg = settings::Load(".env");
  if (!cfg) return cfg.error().Wrap("load config failed: ");
  Result<settings::Limits> limits = settings::LoadLimits();
  if (!limits) return limits.error().Wrap("load config failed: ");
  return Settings{std::move(cfg).value(), std::move(limits).value()};
}

// --check: start-up's settings and first ping, then a read of
// service_cases, and nothing that listens. What passed goes to standard
// output, the failure to standard error; 0 when all is well, else 1.
int Check() {
  const auto failed = [](const Error& err) {
    std::fprintf(stderr, "tarvelin: check failed: %s\n", err.text().c_str());
    return 1;
  };
  Result<Settings> loaded = LoadSettings();
  if (!loaded) return failed(loaded.error());
  const Settings& s = loaded.value();
  std::printf("settings: ok\n");
  std::fflush(stdout);

  boost::asio::io_context ioc(1);
  Result<std::unique_ptr<database::Pool>> pool =
      database::NewMySql(ioc, s.cfg.MySqlDsn(), PoolLimitsOf(s.lim));
  if (!pool) return failed(pool.error().Wrap("mysql connect failed: "));
  std::printf("database: %s on %s:%s as %s: answered a ping\n", s.cfg.db_name.c_str(),
              s.cfg.db_host.c_str(), s.cfg.db_port.c_str(), s.cfg.db_user.c_str());
  std::fflush(stdout);

  // The readiness check's own test: the reports' statement prepared on a
  // connection of the check's own.
  database::Probe probe(ioc.get_executor(), *pool.value(), reports::ReadinessSql());
  std::optional<Status> table =
      RunToEnd<Status>(ioc, [&probe](boost::asio::any_io_executor) { return probe.Check(); });
  if (!table) return failed(Error("read service_cases: the check did not end"));
  if (!table->ok()) return failed(table->error().Wrap("read service_cases: "));
  std::printf("table: service_cases can be read\ncheck passed\n");
  return 0;
}

// The line of a failed start-up takes the log's format too, when
// LOG_FORMAT itself is valid.
[[noreturn]] void FailStart(const Error& err) {
  const Result<log::Format> format = settings::LoadLogFormat();
  if (format) log::SetFormat(format.value());
  Fatal("", err);
}

// Starts the service and serves until a stop signal has drained it.
int Serve() {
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
      database::NewMySql(ioc, cfg.MySqlDsn(), PoolLimitsOf(lim));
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

  boost::asio::signal_set stops(ioc, SIGTERM, SIGINT, SIGQUIT);
  StopOnSignal(stops, server, pool.value().get(), watch.get(), lim.shutdown_grace);
  boost::asio::signal_set notes(ioc);
  for (int signo : kNotedSignals) notes.add(signo);
  NoteSignals(notes);

  log::Line("tarvelin started on :" + cfg.app_port);
  // The default log's start-up lines are fixed; an operator who opted into
  // the admin port gets the build on its line.
  if (admin.port) {
    log::Line("admin listening on " + lim.admin_addr + ", " + settings::VersionText(ThisBuild()));
  }
  Status served = server.ListenAndServe(cfg.app_port);
  // The admin port answers until serving has ended, a drain included.
  if (admin.port) admin.port->Close();
  if (!served) Fatal("server failed: ", served.error());
  log::Line("tarvelin stopped");
  return 0;
}

// A command line that asks for nothing this program does: say so and how
// to call it, and start nothing.
int UsageError(const Error& err) {
  const std::string_view usage = settings::Usage();
  std::fprintf(stderr, "tarvelin: %s\n%.*s", err.text().c_str(), static_cast<int>(usage.size()),
               usage.data());
  return 2;
}

int Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tarvelin

int main(int argc, char** argv) {
  using namespace tarvelin;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Result<settings::Command> command = settings::ParseCommandLine(args);
  if (!command) return UsageError(command.error());
  switch (command.value()) {
    case settings::Command::kVersion:
      return Print(settings::VersionText(ThisBuild()) + "\n");
    case settings::Command::kHelp:
      return Print(settings::HelpText());
    case settings::Command::kCheck:
      return Check();
    case settings::Command::kServe:
      break;
  }
  return Serve();
}
