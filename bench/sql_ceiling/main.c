// sql_ceiling: how many report requests per second MariaDB answers when the
// service's statements for one request are run straight from C, with no
// HTTP, JSON or event loop in between: the ceiling that scripts/bench holds
// the service's database routes against.
//
// N threads (25 by default, the service's pool), one connection each, run
// the request's statements back to back for a fixed time after a warm-up:
// prepare, bind, execute, store and fetch every row, close. --cached keeps
// each statement prepared on its connection instead. Prints one line of
// key=value figures on stdout; --print-sql shows the statements instead, and
// --once runs one request and names its connection (for the general log).
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "load.h"
#include "statements.h"

static void Usage(FILE* to) {
  fprintf(to,
          "usage: sql_ceiling [--host H] [--port P] --user U [--password W] --database D\n"
          "  [--threads N] [--seconds S] [--warmup S] [--cached] [--print-sql | --once]\n"
          "  [--summary] --partner ID [--keyword K] [--status S] [--code C]\n"
          "  [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--page N] [--limit N]\n"
          "  [--indexed [--hint ' FORCE INDEX (`a`, ...)'] [--ids-first]] [--count-apart]\n"
          "Filter values are taken as the service holds them after its checks\n"
          "(trimmed; page and limit in range). The plan options say how the service\n"
          "words its statements for the table as it is.\n");
}

typedef struct {
  Server server;
  LoadSettings load;
  Filter filter;
  Plan plan;
  bool print_sql;
  bool once;
} Options;

static bool Seconds(const char* text, double min, double* out) {
  char* end = NULL;
  const double v = strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= min)) return false;
  *out = v;
  return true;
}

static bool Whole(const char* text, long long min, long long max, long long* out) {
  char* end = NULL;
  const long long v = strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

static const struct option kOptions[] = {
    {"host", 1, 0, 'H'},      {"port", 1, 0, 'P'},      {"user", 1, 0, 'u'},
    {"password", 1, 0, 'p'},  {"database", 1, 0, 'D'},  {"threads", 1, 0, 't'},
    {"seconds", 1, 0, 's'},   {"warmup", 1, 0, 'w'},    {"cached", 0, 0, 'c'},
    {"print-sql", 0, 0, 'S'}, {"once", 0, 0, 'o'},      {"summary", 0, 0, 'm'},
    {"partner", 1, 0, 'i'},   {"keyword", 1, 0, 'k'},   {"status", 1, 0, 'x'},
    {"code", 1, 0, 'C'},      {"from", 1, 0, 'f'},      {"to", 1, 0, 'T'},
    {"page", 1, 0, 'g'},      {"limit", 1, 0, 'l'},     {"indexed", 0, 0, 'I'},
    {"hint", 1, 0, 'h'},      {"ids-first", 0, 0, 'F'}, {"count-apart", 0, 0, 'A'},
    {"help", 0, 0, 'Z'},      {0, 0, 0, 0}};

// One option into `o`; false when its value is not valid.
static bool Apply(int opt, const char* arg, Options* o) {
  long long v = 0;
  switch (opt) {
    case 'H': o->server.host = arg; return true;
    case 'P':
      if (!Whole(arg, 1, 65535, &v)) return false;
      o->server.port = (unsigned)v;
      return true;
    case 'u': o->server.user = arg; return true;
    case 'p': o->server.password = arg; return true;
    case 'D': o->server.database = arg; return true;
    case 't':
      if (!Whole(arg, 1, 1000, &v)) return false;
      o->load.threads = (int)v;
      return true;
    case 's': return Seconds(arg, 0.1, &o->load.seconds);
    case 'w': return Seconds(arg, 0, &o->load.warmup);
    case 'c': o->load.cached = true; return true;
    case 'S': o->print_sql = true; return true;
    case 'o': o->once = true; return true;
    case 'm': o->filter.summary = true; return true;
    case 'i': return Whole(arg, 1, INT64_MAX, &o->filter.partner);
    case 'k': o->filter.keyword = arg; return true;
    case 'x': o->filter.status = arg; return true;
    case 'C': o->filter.service_code = arg; return true;
    case 'f': o->filter.date_from = arg; return true;
    case 'T': o->filter.date_to = arg; return true;
    case 'g': return Whole(arg, 1, 1000000000, &o->filter.page);
    case 'l': return Whole(arg, 1, 200, &o->filter.limit);
    case 'I': o->plan.indexed = true; return true;
    case 'h': o->plan.hint = arg; return true;
    case 'F': o->plan.ids_first = true; return true;
    case 'A': o->plan.count_apart = true; return true;
    default: return false;
  }
}

static bool Parse(int argc, char** argv, Options* o) {
  *o = (Options){.server = {.host = "127.0.0.1", .port = 3306, .password = ""},
                 .load = {.threads = 25, .seconds = 10, .warmup = 1},
                 .filter = {.page = 1, .limit = 20},
                 .plan = {.hint = ""}};
  int opt;
  while ((opt = getopt_long(argc, argv, "", kOptions, NULL)) != -1) {
    if (opt == 'Z') {
      Usage(stdout);
      exit(0);
    }
    if (!Apply(opt, optarg, o)) {
      if (optarg != NULL) fprintf(stderr, "sql_ceiling: bad value '%s'\n", optarg);
      return false;
    }
  }
  if (optind != argc || o->filter.partner == 0) return false;
  return o->print_sql || (o->server.user != NULL && o->server.database != NULL);
}

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  Request request;
  if (!BuildRequest(&o.filter, &o.plan, &request)) return 1;
  bool ok = true;
  if (o.print_sql) {
    PrintRequest(&request);
  } else if (o.once) {
    ok = RunOnce(&o.server, &request);
  } else {
    LoadResult r;
    ok = RunLoad(&o.server, &request, &o.load, &r);
    if (ok) {
      printf("threads=%d cached=%d seconds=%.1f requests=%llu rps=%.1f p50_ms=%.3f "
             "p99_ms=%.3f errors=%llu\n",
             o.load.threads, o.load.cached ? 1 : 0, o.load.seconds, r.requests,
             (double)r.requests / o.load.seconds, LatencyPercentileMs(&r.latency, 0.50),
             LatencyPercentileMs(&r.latency, 0.99), r.errors);
    }
  }
  FreeRequest(&request);
  return ok ? 0 : 1;
}
