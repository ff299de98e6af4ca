#pragma once
// ContinualConsumer: how a component follows one topic of the message log
// across restarts. Every partition starts just after the offset stored in
// the component's own database; each record goes to the handler, and the
// record's offset is stored once the handler has returned.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/consumers/log.h"
#include "internal/consumers/partition.h"
#include "internal/errors.h"
#include "setup/process/process.h"

namespace korvalin::consumers {

// Returned by a handler to stop the loop of its partition; compared by
// identity.
extern const Error& ErrShutdown;  // "shutdown"

struct ContinualConsumer {
  // When set, each partition counts as a running component until shutdown.
  process::ProcessContext* Process = nullptr;
  // Names the consumer in messages, e.g. "syncapi/roomserver".
  std::string ComponentName;
  // The full topic name (prefix + suffix).
  std::string Topic;
  std::shared_ptr<LogConsumer> Consumer;
  // The component's store; it must live as long as the process.
  PartitionStorer* PartitionStore = nullptr;
  // The handler. An error other than ErrShutdown is dropped: the record
  // counts as done either way, unless the process is stopping, when the
  // record stays unread for the next start.
  std::function<Error(const ConsumerRecord&)> ProcessMessage;
  // Called when the handler asks the loop to stop.
  std::function<void()> ShutdownCallback;

  // Starts one loop per partition. The loops keep their own copy of the
  // fields above, so this object may go once Start returns.
  Error Start();
  // As Start, returning the stored offsets read at start.
  Result<std::vector<PartitionOffset>> StartOffsets();
};

}  // namespace korvalin::consumers
