#pragma once
// The standard process_* figures of the Prometheus client libraries, read
// from /proc at scrape time: resident and virtual memory, open and allowed
// descriptors, CPU seconds, start time.

#include <optional>

namespace tarvelin::admin {

// Each figure is empty when /proc (or getrlimit) does not give it.
struct ProcessFigures {
  std::optional<double> cpu_seconds;
  std::optional<double> start_time_seconds;
  std::optional<double> virtual_memory_bytes;
  std::optional<double> resident_memory_bytes;
  std::optional<double> open_fds;
  std::optional<double> max_fds;
};

ProcessFigures ReadProcessFigures();

}  // namespace tarvelin::admin
