// Request latencies of one load thread, in a fixed histogram (about 1.6%
// resolution from 1 microsecond to hours), so recording one costs an add
// and no allocation. Each thread owns one; main() merges them at the end.
#ifndef SQL_CEILING_LATENCY_H
#define SQL_CEILING_LATENCY_H

enum { kLatencyBuckets = 64 + 40 * 64 };

typedef struct {
  unsigned long long counts[kLatencyBuckets];
  unsigned long long total;
} Latency;

void RecordLatency(Latency* l, unsigned long long micros);
void MergeLatency(Latency* into, const Latency* from);
// The latency below which `share` (0 to 1) of the requests finished, in
// milliseconds; 0 when none was recorded.
double LatencyPercentileMs(const Latency* l, double share);

#endif  // SQL_CEILING_LATENCY_H
