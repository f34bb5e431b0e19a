/*
 * Turns the text of a metrics page into typed samples and compares two such readings.
 * ScrapeMetrics fetches the page and hands its body to ParseScrape, which fills the types and
 * samples that Value, Family and Moved then search. Checks here are non-fatal, so a malformed line
 * marks the test failed while parsing goes on.
 */
#include "scrape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "harness.h"

namespace tarvelin::testing {

std::optional<double> Scrape::Value(const std::string& name, const Labels& labels) const {
  for (const MetricSample& s : samples) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  return std::nullopt;
}

// Should two samples share both name and labels, the later one overwrites the earlier in the map.
std::map<std::pair<std::string, Labels>, double> Scrape::Family(const std::string& name) const {
  std::map<std::pair<std::string, Labels>, double> out;
  for (const MetricSample& s : samples) {
    if (FamilyOf(s.name, types) == name) out[{s.name, s.labels}] = s.value;
  }
  return out;
}

std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // The suffix is cut only when the remaining base is a known histogram: with "lat" typed so,
  // "lat_count" gives "lat", while a counter named "jobs_count" stays whole.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s(suffix);
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      const std::string base = name.substr(0, name.size() - s.size());
      auto it = types.find(base);
      if (it != types.end() && it->second == "histogram") return base;
    }
  }
  return name;
}

Scrape ParseScrape(const std::string& text) {
  static const std::regex kHelp(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
  static const std::regex kType(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  static const std::regex kSample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+))");
  // The pattern itself contains )" and so needs the longer raw string delimiter. Escapes in a
  // label value are matched but kept as written, not decoded.
  static const std::regex kLabel(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)")re");
  Scrape out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kHelp)) continue;
    if (std::regex_match(line, m, kType)) {
      EXPECT_EQ(out.types.count(m[1]), 0u) << "a second TYPE line: " << line;
      out.types[m[1]] = m[2];
      continue;
    }
    if (!std::regex_match(line, m, kSample)) {
      ADD_FAILURE() << "not a line of the text format: \"" << line << "\"";
      continue;
    }
    MetricSample s;
    s.name = m[1];
    const std::string labels = m[2].matched ? std::string(m[2]).substr(1, m[2].length() - 2) : "";
    for (std::sregex_iterator it(labels.begin(), labels.end(), kLabel), end; it != end; ++it) {
      s.labels[(*it)[1]] = (*it)[2];
    }
    s.value = m[3] == "+Inf" ? INFINITY : std::stod(m[3]);
    // At this point types holds just the lines already read, so a TYPE line further down does not
    // satisfy the check.
    EXPECT_EQ(out.types.count(FamilyOf(s.name, out.types)), 1u)
        << "no TYPE line before " << line;
    out.samples.push_back(std::move(s));
  }
  // getline returns an unterminated last line like any other, so the closing newline has to be
  // checked on the text itself.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return out;
}

Scrape ScrapeMetrics(int admin_port) {
  HttpResponse r = Get(admin_port, "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return ParseScrape(r.body);
}

std::map<std::pair<std::string, Labels>, double> Moved(const Scrape& before, const Scrape& after,
                                                       const std::vector<std::string>& families) {
  std::map<std::pair<std::string, Labels>, double> out;
  for (const std::string& family : families) {
    const auto was = before.Family(family);
    // Walks the later scrape, so a sample that has vanished is not reported. Going from 3 to 5
    // gives 2, a falling gauge gives a negative figure, and a new sample at 0 is left out.
    for (const auto& [key, value] : after.Family(family)) {
      const auto it = was.find(key);
      const double delta = value - (it == was.end() ? 0 : it->second);
      if (delta != 0) out[key] = delta;
    }
  }
  return out;
}

}  // namespace tarvelin::testing
