/*
 * Registers metric families under unique full names and renders them as text. Each New method
 * joins the name, reserves it through Claim and only then creates the metric: ordinary families in
 * the prometheus-cpp registry, gauge functions in a list kept here. Collect merges both sources
 * and Serialize formats the result. mu_ guards the reserved names and the gauge functions; the
 * prometheus-cpp registry has its own lock.
 */
#include "internal/metrics/metrics.h"

#include <prometheus/check_names.h>
#include <prometheus/text_serializer.h>

#include <stdexcept>

namespace korvalin::metrics {

// Never freed, so the reference stays valid while static objects are destroyed at exit.
const Error& ErrDuplicateRegistration = *new Error(NewError("duplicate metrics collector registration attempted"));

std::string FullName(const Opts& o) {
  std::string out;
  for (const std::string* part : {&o.Namespace, &o.Subsystem, &o.Name}) {
    if (part->empty()) continue;
    if (!out.empty()) out.push_back('_');
    out += *part;
  }
  return out;
}

Registry::Registry() : registry_(std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw)) {}

// Check and insert are one step under the lock, so of two threads claiming the same name only one
// succeeds. The set spans all kinds, including gauge functions, which the prometheus-cpp registry
// never sees.
Error Registry::Claim(const std::string& name) {
  if (!prometheus::CheckMetricName(name)) return Errorf("metrics: invalid metric name {}", name);
  std::lock_guard<std::mutex> g(mu_);
  if (!names_.insert(name).second) return Errorf("{}: {}", ErrDuplicateRegistration, name);
  return {};
}

namespace {
// The family returned belongs to the registry r, so the pointer is good only as long as that
// registry lives.
template <class T, class B>
Result<prometheus::Family<T>*> Build(prometheus::Registry& r, B builder, const std::string& name,
                                     const std::string& help) {
  try {
    return &builder.Name(name).Help(help).Register(r);
  } catch (const std::invalid_argument& e) {
    return Errorf("metrics: registering {}: {}", name, e.what());
  }
}
}  // namespace

Result<prometheus::Family<prometheus::Counter>*> Registry::NewCounter(const Opts& o) {
  std::string name = FullName(o);
  KV_TRY(Claim(name));
  return Build<prometheus::Counter>(*registry_, prometheus::BuildCounter(), name, o.Help);
}

Result<prometheus::Family<prometheus::Gauge>*> Registry::NewGauge(const Opts& o) {
  std::string name = FullName(o);
  KV_TRY(Claim(name));
  return Build<prometheus::Gauge>(*registry_, prometheus::BuildGauge(), name, o.Help);
}

Result<prometheus::Family<prometheus::Histogram>*> Registry::NewHistogram(const Opts& o) {
  std::string name = FullName(o);
  KV_TRY(Claim(name));
  return Build<prometheus::Histogram>(*registry_, prometheus::BuildHistogram(), name, o.Help);
}

Result<prometheus::Family<prometheus::Summary>*> Registry::NewSummary(const Opts& o) {
  std::string name = FullName(o);
  KV_TRY(Claim(name));
  return Build<prometheus::Summary>(*registry_, prometheus::BuildSummary(), name, o.Help);
}

Error Registry::NewGaugeFunc(const Opts& o, std::function<double()> fn) {
  std::string name = FullName(o);
  KV_TRY(Claim(name));
  // Claim locks mu_ itself, and std::mutex is not recursive, so the lock is taken only after Claim
  // has returned.
  std::lock_guard<std::mutex> g(mu_);
  gauge_funcs_.push_back(GaugeFunc{name, o.Help, std::move(fn)});
  return {};
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  auto out = registry_->Collect();
  std::vector<GaugeFunc> funcs;
  {
    std::lock_guard<std::mutex> g(mu_);
    funcs = gauge_funcs_;
  }
  // Called outside the lock: a gauge function may take locks of its own.
  for (const auto& f : funcs) {
    prometheus::MetricFamily fam;
    fam.name = f.name;
    fam.help = f.help;
    fam.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric m;
    // Runs on the collecting thread, and two collections may call it at once. Whatever fn refers
    // to must stay alive for as long as the registry can be collected.
    m.gauge.value = f.fn();
    fam.metric.push_back(std::move(m));
    out.push_back(std::move(fam));
  }
  return out;
}

std::string Registry::Serialize() const { return prometheus::TextSerializer().Serialize(Collect()); }

Registry& DefaultRegistry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace korvalin::metrics
