#pragma once
// Process metrics over prometheus-cpp. Every family is registered through a
// Registry, which refuses a second family of the same full name, so a
// clash between components shows at start instead of merging silently.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/errors.h"

namespace korvalin::metrics {

inline constexpr const char* kNamespace = "korvalin";

struct Opts {
  std::string Namespace = kNamespace;  // "" for none
  std::string Subsystem;               // the component, "" for none
  std::string Name;
  std::string Help;
};

// Namespace, subsystem and name joined by "_", leaving out empty parts.
std::string FullName(const Opts& o);

// Returned when a family of that full name is already registered.
extern const Error& ErrDuplicateRegistration;

// The series of a summary family that keeps only its count and sum. With
// no quantiles to estimate, one time window does: each further window only
// repeats every observation into another estimator nobody reads.
inline prometheus::Summary& CountAndSum(prometheus::Family<prometheus::Summary>& family,
                                        const prometheus::Labels& labels) {
  return family.Add(labels, prometheus::Summary::Quantiles{}, std::chrono::seconds{60}, 1);
}

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Result<prometheus::Family<prometheus::Counter>*> NewCounter(const Opts& o);
  Result<prometheus::Family<prometheus::Gauge>*> NewGauge(const Opts& o);
  // Buckets are given when a labelled histogram is added to the family.
  Result<prometheus::Family<prometheus::Histogram>*> NewHistogram(const Opts& o);
  // Summaries carrying count and sum; quantiles are given per series.
  Result<prometheus::Family<prometheus::Summary>*> NewSummary(const Opts& o);
  // A gauge whose value is read from fn at every collection.
  Error NewGaugeFunc(const Opts& o, std::function<double()> fn);

  std::vector<prometheus::MetricFamily> Collect() const;
  // The text exposition format.
  std::string Serialize() const;

 private:
  Error Claim(const std::string& name);

  struct GaugeFunc {
    std::string name, help;
    std::function<double()> fn;
  };
  std::shared_ptr<prometheus::Registry> registry_;
  mutable std::mutex mu_;
  std::set<std::string> names_;
  std::vector<GaugeFunc> gauge_funcs_;
};

// The process-wide registry.
Registry& DefaultRegistry();

}  // namespace korvalin::metrics
