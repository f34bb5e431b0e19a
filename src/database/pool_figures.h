#pragma once
// A snapshot of the pool's figures for the metrics page, taken by
// Pool::Figures from any thread; plain values, written out by the admin side.

#include <cstdint>

#include "database/connect_failures.h"
#include "shared/histogram.h"

namespace tarvelin::database {

struct PoolFigures {
  uint64_t open = 0;                        // connections open, idle and in use together
  uint64_t idle = 0;                        // of them, idle in the pool
  uint64_t in_use = 0;                      // of them, lent to requests
  uint64_t waiting = 0;                     // callers queued for a connection
  uint64_t opened = 0;                      // connections opened since start-up
  uint64_t closed = 0;                      // connections closed since start-up
  uint64_t statement_errors = 0;            // failed statements, cancellations not counted
  uint64_t refused_waiters = 0;             // callers refused: DB_MAX_WAITERS waited already
  Histogram::Snapshot wait;                 // each statement's wait for a connection or a slot
  ConnectFailureCounts connect_failures{};  // failed openings since start-up, by cause
};

}  // namespace tarvelin::database
