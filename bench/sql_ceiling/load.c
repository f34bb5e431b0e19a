// Each thread owns one connection and its buffers; the request is shared
// and only read. Nothing is allocated per request beyond what Connector/C
// itself does for a statement.
#include "load.h"

#include <mysql.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Slots of kept statements: the request's own, then the fallback count.
enum { kSlots = kMaxStatements + 1, kMaxColumns = 12, kColumnBytes = 1024 };
// A thread whose requests keep failing stops rather than spin.
enum { kMaxFailuresInRow = 50 };

typedef struct {
  const Server* server;
  const Request* request;
  bool cached;
  double from, until;  // the counted window, on the monotonic clock
  MYSQL* mysql;
  MYSQL_STMT* kept[kSlots];
  char columns[kMaxColumns][kColumnBytes];
  unsigned long lengths[kMaxColumns];
  my_bool nulls[kMaxColumns];
  my_bool truncated[kMaxColumns];
  char error[256];
  unsigned long long requests, failures;
  Latency latency;
} Worker;

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void Disconnect(Worker* w) {
  for (int i = 0; i < kSlots; ++i) {
    if (w->kept[i] != NULL) mysql_stmt_close(w->kept[i]);
    w->kept[i] = NULL;
  }
  if (w->mysql != NULL) mysql_close(w->mysql);
  w->mysql = NULL;
}

// As the service connects: TCP, utf8mb4 in the login, then SET NAMES.
static bool Connect(Worker* w) {
  const Server* s = w->server;
  w->mysql = mysql_init(NULL);
  if (w->mysql == NULL) {
    snprintf(w->error, sizeof w->error, "out of memory");
    return false;
  }
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(w->mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(w->mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(w->mysql, s->host, s->user, s->password, s->database, s->port, NULL,
                         0) == NULL ||
      mysql_query(w->mysql, "SET NAMES utf8mb4") != 0) {
    snprintf(w->error, sizeof w->error, "connect to %s:%u: %s", s->host, s->port,
             mysql_error(w->mysql));
    Disconnect(w);
    return false;
  }
  return true;
}

// The values are only read, during execute; the library copies the binds.
static bool BindParams(MYSQL_STMT* stmt, const Statement* s) {
  if (s->param_count == 0) return true;
  MYSQL_BIND b[kMaxParams];
  memset(b, 0, sizeof b);
  for (int i = 0; i < s->param_count; ++i) {
    const Param* p = &s->params[i];
    if (p->is_int) {
      b[i].buffer_type = MYSQL_TYPE_LONGLONG;
      b[i].buffer = (void*)&p->int_value;
    } else {
      b[i].buffer_type = MYSQL_TYPE_STRING;
      b[i].buffer = (void*)p->text;
      b[i].buffer_length = p->text_length;
      b[i].length = (unsigned long*)&p->text_length;
    }
  }
  return mysql_stmt_bind_param(stmt, b) == 0;
}

// Stores the whole result, as the service does, and reads every row into
// the worker's column buffers; `rows` gets their number.
static bool FetchAll(Worker* w, MYSQL_STMT* stmt, long long* rows) {
  *rows = 0;
  const unsigned n = mysql_stmt_field_count(stmt);
  if (n == 0) return true;
  if (n > kMaxColumns || mysql_stmt_store_result(stmt) != 0) return false;
  MYSQL_BIND b[kMaxColumns];
  memset(b, 0, sizeof b);
  for (unsigned i = 0; i < n; ++i) {
    b[i].buffer_type = MYSQL_TYPE_STRING;
    b[i].buffer = w->columns[i];
    b[i].buffer_length = kColumnBytes;
    b[i].length = &w->lengths[i];
    b[i].is_null = &w->nulls[i];
    b[i].error = &w->truncated[i];
  }
  if (mysql_stmt_bind_result(stmt, b) != 0) return false;
  int rc;
  while ((rc = mysql_stmt_fetch(stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) ++*rows;
  mysql_stmt_free_result(stmt);
  return rc == MYSQL_NO_DATA;
}

// Prepare (unless kept), bind, execute, fetch all; close unless cached.
static bool RunStatement(Worker* w, int slot, const Statement* s, long long* rows) {
  MYSQL_STMT* stmt = w->kept[slot];
  w->kept[slot] = NULL;
  bool ok = true;
  if (stmt == NULL) {
    stmt = mysql_stmt_init(w->mysql);
    if (stmt == NULL) return false;
    my_bool update_max = 1;
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    ok = mysql_stmt_prepare(stmt, s->sql, strlen(s->sql)) == 0;
  }
  ok = ok && BindParams(stmt, s) && mysql_stmt_execute(stmt) == 0 && FetchAll(w, stmt, rows);
  if (!ok) snprintf(w->error, sizeof w->error, "statement: %s", mysql_stmt_error(stmt));
  if (ok && w->cached) {
    w->kept[slot] = stmt;
  } else {
    mysql_stmt_close(stmt);
  }
  return ok;
}

// One request: its statements in order, and the count after an empty page
// that carried none. `rows` gets each statement's row count when not NULL.
static bool RunRequest(Worker* w, long long rows[kSlots]) {
  const Request* r = w->request;
  long long n = 0;
  for (int i = 0; i < r->count; ++i) {
    if (!RunStatement(w, i, &r->statements[i], &n)) return false;
    if (rows != NULL) rows[i] = n;
  }
  if (!r->has_fallback || n > 0) return true;
  if (!RunStatement(w, kMaxStatements, &r->fallback_count, &n)) return false;
  if (rows != NULL) rows[kMaxStatements] = n;
  return true;
}

static void* Run(void* arg) {
  Worker* w = arg;
  int failed_in_row = 0;
  for (double start = Now(); start < w->until; start = Now()) {
    const bool ok = RunRequest(w, NULL);
    const double end = Now();
    const bool counted = end >= w->from && end <= w->until;
    if (ok) {
      failed_in_row = 0;
      if (counted) {
        ++w->requests;
        RecordLatency(&w->latency, (unsigned long long)((end - start) * 1e6));
      }
      continue;
    }
    if (counted) ++w->failures;
    // A failed statement may have left the connection unusable: start over.
    Disconnect(w);
    if (++failed_in_row == kMaxFailuresInRow || !Connect(w)) break;
  }
  return NULL;
}

bool RunLoad(const Server* server, const Request* request, const LoadSettings* settings,
             LoadResult* out) {
  memset(out, 0, sizeof *out);
  Worker* workers = calloc((size_t)settings->threads, sizeof *workers);
  pthread_t* threads = calloc((size_t)settings->threads, sizeof *threads);
  bool ok = workers != NULL && threads != NULL;
  int opened = 0;
  for (; ok && opened < settings->threads; ++opened) {
    Worker* w = &workers[opened];
    *w = (Worker){.server = server, .request = request, .cached = settings->cached};
    if (!Connect(w)) {
      fprintf(stderr, "sql_ceiling: %s\n", w->error);
      ok = false;
    }
  }
  // Every connection is open before the clock starts; the warm-up covers
  // the threads' staggered starts.
  const double from = Now() + settings->warmup;
  int started = 0;
  for (; ok && started < settings->threads; ++started) {
    workers[started].from = from;
    workers[started].until = from + settings->seconds;
    if (pthread_create(&threads[started], NULL, Run, &workers[started]) != 0) ok = false;
  }
  const char* first_error = NULL;
  for (int i = 0; i < started; ++i) {
    pthread_join(threads[i], NULL);
    out->requests += workers[i].requests;
    out->errors += workers[i].failures;
    MergeLatency(&out->latency, &workers[i].latency);
    if (first_error == NULL && workers[i].error[0] != '\0') first_error = workers[i].error;
  }
  if (first_error != NULL) fprintf(stderr, "sql_ceiling: first failure: %s\n", first_error);
  if (ok && out->requests == 0) ok = false;
  for (int i = 0; i < opened && workers != NULL; ++i) Disconnect(&workers[i]);
  free(workers);
  free(threads);
  return ok;
}

// The statement text as the mariadb client prints a column in batch mode,
// for a comparison with what the server logged of it.
static void PrintTemplate(const Statement* s) {
  fputs("template=", stdout);
  for (const char* c = s->sql; *c != '\0'; ++c) {
    switch (*c) {
      case '\n': fputs("\\n", stdout); break;
      case '\t': fputs("\\t", stdout); break;
      case '\\': fputs("\\\\", stdout); break;
      default: putchar(*c);
    }
  }
  putchar('\n');
}

bool RunOnce(const Server* server, const Request* request) {
  static Worker w;
  w = (Worker){.server = server, .request = request};
  if (!Connect(&w)) {
    fprintf(stderr, "sql_ceiling: %s\n", w.error);
    return false;
  }
  printf("connection_id=%lu\n", mysql_thread_id(w.mysql));
  long long rows[kSlots];
  for (int i = 0; i < kSlots; ++i) rows[i] = -1;
  const bool ok = RunRequest(&w, rows);
  for (int i = 0; ok && i < kSlots; ++i) {
    if (rows[i] < 0) continue;
    PrintTemplate(i < request->count ? &request->statements[i] : &request->fallback_count);
    printf("rows=%lld\n", rows[i]);
  }
  if (!ok) fprintf(stderr, "sql_ceiling: %s\n", w.error);
  Disconnect(&w);
  return ok;
}
