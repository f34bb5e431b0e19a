#pragma once
// The standard process_* figures of the Prometheus client libraries, read
// from /proc at scrape time: resident and virtual memory, open and allowed
// descriptors, CPU seconds, start time.

#include <string>

namespace tarvelin::admin {

// Appends them in the text format; a figure /proc does not give is left out.
void WriteProcessMetrics(std::string& out);

}  // namespace tarvelin::admin
