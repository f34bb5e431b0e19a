#pragma once
// The admin port's /metrics page read back as a Prometheus server reads it,
// for the tests that check figures: every sample must follow the TYPE line
// of its family, and a line of any other shape fails the test.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvelin::testing {

struct MetricSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

using Labels = std::map<std::string, std::string>;

struct Scrape {
  std::map<std::string, std::string> types;  // family -> type
  std::vector<MetricSample> samples;

  // The value of the one sample with this name and these labels.
  std::optional<double> Value(const std::string& name, const Labels& labels = {}) const;
  // Every sample of the family `name` (its _bucket, _sum and _count too),
  // keyed by sample name and labels.
  std::map<std::pair<std::string, Labels>, double> Family(const std::string& name) const;
};

// The family a sample belongs to: a histogram's _bucket, _sum and _count
// belong to the histogram.
std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types);

Scrape ParseScrape(const std::string& text);

// GET /metrics on the admin port, checked for its status and content type.
Scrape ScrapeMetrics(int admin_port);

// The samples of `families` whose value changed from `before` to `after`,
// by how much. A sample only `after` has counts from 0.
std::map<std::pair<std::string, Labels>, double> Moved(const Scrape& before, const Scrape& after,
                                                       const std::vector<std::string>& families);

}  // namespace tarvelin::testing
