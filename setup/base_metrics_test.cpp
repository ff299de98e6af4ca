// The metrics the process base registers. Metrics are the process's, so
// this runs alone in its executable: the base here is the process's first.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "hollowmere/roomversion.h"
#include "internal/caching/caching.h"
#include "internal/metrics/metrics.h"
#include "setup/base.h"

namespace korvalin::setup {
namespace {

std::map<std::string, double> Gauges() {
  std::map<std::string, double> out;
  for (const auto& f : metrics::DefaultRegistry().Collect()) {
    if (f.type == prometheus::MetricType::Gauge && f.metric.size() == 1) out[f.name] = f.metric[0].gauge.value;
  }
  return out;
}

TEST(BaseKorvalinMetricsTest, EveryCachePartitionIsAGauge) {
  auto base = NewBaseKorvalin(config::Defaults(), "Monolith");
  ASSERT_NE(base->Caches, nullptr);
  auto gauges = Gauges();
  for (const char* name : {"room_versions", "server_key", "roomserver_statekey_nids", "roomserver_eventtype_nids",
                           "roomserver_room_ids", "roominfo", "federation_event"}) {
    const std::string full = std::string("korvalin_caching_in_memory_lru_") + name;
    ASSERT_TRUE(gauges.count(full)) << full;
    EXPECT_EQ(gauges[full], 0) << full;
  }
  // The gauges are the sizes of the base's own partitions.
  ASSERT_FALSE(base->Caches->StoreRoomVersion("!a:example", hollowmere::RoomVersion("6")));
  ASSERT_FALSE(base->Caches->StoreRoomVersion("!b:example", hollowmere::RoomVersion("6")));
  EXPECT_EQ(Gauges()["korvalin_caching_in_memory_lru_room_versions"], 2);
}

}  // namespace
}  // namespace korvalin::setup
