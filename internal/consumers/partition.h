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

// What a consumer's component store offers; sqlutil's
// PartitionOffsetStatements is the one implementation.
class PartitionStorer {
 public:
  virtual ~PartitionStorer() = default;
  virtual Result<std::vector<PartitionOffset>> PartitionOffsets(Context ctx, const std::string& topic) = 0;
  virtual Error SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition, int64_t offset) = 0;
};

}  // namespace korvalin::consumers
