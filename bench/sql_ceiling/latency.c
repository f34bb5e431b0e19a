// Buckets: exact below 64 microseconds, then 64 per power of two.
#include "latency.h"

// Sorts latencies into buckets that widen with the value and reads percentiles back. RecordLatency
// picks a slot through Bucket, MergeLatency adds slot by slot, and LatencyPercentileMs walks the
// counts upward until they pass the wanted rank, then turns that slot into a time through Lower.
// Bucket and Lower must change together.
static int Bucket(unsigned long long v) {
  if (v < 64) return (int)v;
  const int top = 63 - __builtin_clzll(v);  // >= 6
  // 1000 has top 9, so 64 + 3 * 64 + (125 & 63) = 317, shared by 1000 to 1007.
  const int bucket = 64 + (top - 6) * 64 + (int)((v >> (top - 6)) & 63);
  return bucket < kLatencyBuckets ? bucket : kLatencyBuckets - 1;
}

// The smallest value that falls into `bucket`.
static unsigned long long Lower(int bucket) {
  if (bucket < 64) return (unsigned long long)bucket;
  const int top = (bucket - 64) / 64 + 6;
  return (1ULL << top) | ((unsigned long long)((bucket - 64) % 64) << (top - 6));
}

void RecordLatency(Latency* l, unsigned long long micros) {
  ++l->counts[Bucket(micros)];
  ++l->total;
}

void MergeLatency(Latency* into, const Latency* from) {
  for (int i = 0; i < kLatencyBuckets; ++i) into->counts[i] += from->counts[i];
  into->total += from->total;
}

double LatencyPercentileMs(const Latency* l, double share) {
  if (l->total == 0) return 0;
  const unsigned long long rank = (unsigned long long)(share * (double)l->total);
  unsigned long long seen = 0;
  for (int i = 0; i < kLatencyBuckets; ++i) {
    seen += l->counts[i];
    if (seen > rank) return (double)Lower(i) / 1000.0;
  }
  return (double)Lower(kLatencyBuckets - 1) / 1000.0;
}
