#pragma once
// Stored read positions: how far a component has consumed each partition
// of a topic, kept in the component's own database.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin::consumers {

// The stored read position of one partition: the offset of the last record
// whose handler has returned.
struct PartitionOffset {
  int32_t Partition = 0;
  int64_t Offset = 0;
  friend bool operator==(const PartitionOffset&, const PartitionOffset&) = default;
};

// What a consumer's component store offers (every store with partition
// offset statements satisfies it).
class PartitionStorer {
 public:
  virtual ~PartitionStorer() = default;
  virtual Result<std::vector<PartitionOffset>> PartitionOffsets(const Context& ctx, const std::string& topic) = 0;
  virtual Error SetPartitionOffset(const Context& ctx, const std::string& topic, int32_t partition,
                                   int64_t offset) = 0;
};

// A PartitionStorer over a store's partition offset statements (any type
// with the two operations whose offsets have Partition and Offset fields).
template <class Statements>
class PartitionStorerOf final : public PartitionStorer {
 public:
  explicit PartitionStorerOf(Statements* s) : s_(s) {}
  Result<std::vector<PartitionOffset>> PartitionOffsets(const Context& ctx, const std::string& topic) override {
    auto got = s_->PartitionOffsets(ctx, topic);
    if (!got.ok()) return got.error();
    std::vector<PartitionOffset> out;
    out.reserve(got->size());
    for (const auto& o : *got) out.push_back({o.Partition, o.Offset});
    return out;
  }
  Error SetPartitionOffset(const Context& ctx, const std::string& topic, int32_t partition,
                           int64_t offset) override {
    return s_->SetPartitionOffset(ctx, topic, partition, offset);
  }

 private:
  Statements* s_;
};

}  // namespace korvalin::consumers
