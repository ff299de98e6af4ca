#pragma once
// One /sync request as the stream providers see it, and the provider
// interfaces: each fills its share of the response from scratch (a first
// sync) or between two positions.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "hollowmere/filter.h"
#include "internal/context.h"
#include "internal/log.h"
#include "syncapi/types/types.h"
#include "userapi/api/api.h"

namespace korvalin::syncapi::types {

struct SyncRequest {
  korvalin::Context Context = korvalin::Context::Background();
  // With "user_id", "device_id", "since", "timeout" and "limit".
  Logger Log;
  userapi::api::Device Device;
  types::Response Response;
  hollowmere::Filter Filter;
  StreamingToken Since;  // all zero when the client gave none
  std::chrono::milliseconds Timeout{0};
  bool WantFullState = false;
  // Room ID -> membership, recorded by the room-event provider for the
  // providers after it.
  std::map<std::string, std::string> Rooms;
  // Guards Response and Rooms while rooms of a complete sync are filled
  // from several tasks.
  std::mutex Mutex;
};

class StreamProvider {
 public:
  virtual ~StreamProvider() = default;
  virtual void Setup() = 0;
  // Raises the latest position; a smaller one is ignored.
  virtual void Advance(StreamPosition latest) = 0;
  virtual StreamPosition CompleteSync(korvalin::Context ctx, SyncRequest& req) = 0;
  virtual StreamPosition IncrementalSync(korvalin::Context ctx, SyncRequest& req, StreamPosition from,
                                         StreamPosition to) = 0;
  virtual StreamPosition LatestPosition(korvalin::Context ctx) = 0;
};

class PartitionedStreamProvider {
 public:
  virtual ~PartitionedStreamProvider() = default;
  virtual void Setup() = 0;
  // Raises the latest position within its partition; another partition is
  // ignored.
  virtual void Advance(LogPosition latest) = 0;
  virtual LogPosition CompleteSync(korvalin::Context ctx, SyncRequest& req) = 0;
  virtual LogPosition IncrementalSync(korvalin::Context ctx, SyncRequest& req, LogPosition from, LogPosition to) = 0;
  virtual LogPosition LatestPosition(korvalin::Context ctx) = 0;
};

}  // namespace korvalin::syncapi::types
