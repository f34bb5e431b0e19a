// The load itself: connections opened the way the service opens its own
// (TCP, utf8mb4, SET NAMES utf8mb4), and threads that run one request's
// statements over them until the time is up. Called by main() only.
#ifndef SQL_CEILING_LOAD_H
#define SQL_CEILING_LOAD_H

#include <stdbool.h>

#include "latency.h"
#include "statements.h"

typedef struct {
  const char* host;
  unsigned port;
  const char* user;
  const char* password;
  const char* database;
} Server;

typedef struct {
  int threads;     // one connection each
  double warmup;   // seconds run before the counted window
  double seconds;  // the counted window
  bool cached;     // keep statements prepared instead of closing each
} LoadSettings;

typedef struct {
  unsigned long long requests;  // completed inside the window
  unsigned long long errors;    // failed inside the window
  Latency latency;
} LoadResult;

// False with a message on stderr when a connection cannot be opened or
// every thread stopped on errors.
bool RunLoad(const Server* server, const Request* request, const LoadSettings* settings,
             LoadResult* out);

// Runs the request once on one new connection and prints its connection id
// and each statement's row count; false on the first failure.
bool RunOnce(const Server* server, const Request* request);

#endif  // SQL_CEILING_LOAD_H
