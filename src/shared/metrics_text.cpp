#include "shared/metrics_text.h"

#include <charconv>
#include <cmath>

#include "shared/decimal.h"

namespace tarvelin::metrics {

namespace {

void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

void AppendLabels(std::string& out, std::initializer_list<Label> labels) {
  bool first = true;
  for (const Label& l : labels) {
    if (l.name.empty()) continue;
    out.push_back(first ? '{' : ',');
    first = false;
    out.append(l.name).append("=\"");
    AppendLabelValue(out, l.value);
    out.push_back('"');
  }
  if (!first) out.push_back('}');
}

void AppendDouble(std::string& out, double v) {
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? end : buf);
}

}  // namespace

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Sample(std::string& out, std::string_view name, std::initializer_list<Label> labels,
            double value) {
  out.append(name);
  AppendLabels(out, labels);
  out.push_back(' ');
  AppendDouble(out, value);
  out.push_back('\n');
}

void Sample(std::string& out, std::string_view name, std::initializer_list<Label> labels,
            uint64_t value) {
  out.append(name);
  AppendLabels(out, labels);
  out.push_back(' ');
  AppendDecimal(out, value);
  out.push_back('\n');
}

void HistogramSamples(std::string& out, std::string_view name, Label label,
                      const Histogram::Snapshot& s) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  char le[32];
  for (size_t i = 0; i <= Histogram::kBounds.size(); ++i) {
    cumulative += s.counts[i];
    std::string_view le_text = "+Inf";
    if (i < Histogram::kBounds.size()) {
      auto [end, ec] =
          std::to_chars(le, le + sizeof le, Histogram::kBounds[i], std::chars_format::fixed);
      le_text = std::string_view(le, static_cast<size_t>(end - le));
    }
    Sample(out, bucket, {label, {"le", le_text}}, cumulative);
  }
  Sample(out, std::string(name) + "_sum", {label}, s.sum_seconds);
  // The count is the +Inf bucket, so a scrape never sees them disagree.
  Sample(out, std::string(name) + "_count", {label}, cumulative);
}

}  // namespace tarvelin::metrics
