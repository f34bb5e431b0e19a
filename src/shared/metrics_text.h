#pragma once
// Writing the Prometheus text exposition format (version 0.0.4). Each owner
// of figures writes its own families with these helpers; the metrics page
// concatenates them.

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/histogram.h"

namespace tarvelin::metrics {

// One label pair; values written here are always ours (route names, status
// codes), never raw client input, so they are escaped only for safety.
struct Label {
  std::string_view name;
  std::string_view value;
};

// "# HELP name help" and "# TYPE name type".
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help);

// "name{labels} value".
void Sample(std::string& out, std::string_view name, std::initializer_list<Label> labels,
            double value);
void Sample(std::string& out, std::string_view name, std::initializer_list<Label> labels,
            uint64_t value);

// The _bucket (cumulative, "le" last), _sum and _count lines of one
// histogram, after `label` (which may have an empty name).
void HistogramSamples(std::string& out, std::string_view name, Label label,
                      const Histogram::Snapshot& s);

}  // namespace tarvelin::metrics
