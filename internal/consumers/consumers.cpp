#include "internal/consumers/consumers.h"

#include <map>

#include "internal/consumers/quote.h"
#include "internal/log.h"
#include "internal/task.h"

namespace korvalin::consumers {

const Error ErrShutdown = NewError("shutdown");

namespace {

// What the partition loops and watchers keep of their ContinualConsumer.
struct loopState {
  process::ProcessContext* Process;
  std::string ComponentName;
  std::string Topic;
  PartitionStorer* PartitionStore;
  std::function<Error(const ConsumerRecord&)> ProcessMessage;
  std::function<void()> ShutdownCallback;
};

void consumePartition(const std::shared_ptr<const loopState>& c, const std::shared_ptr<LogPartitionConsumer>& pc) {
  for (;;) {
    std::optional<ConsumerRecordPtr> msg = pc->Messages().Recv();
    if (!msg) {
      (void)pc->Close();
      return;
    }
    const ConsumerRecord& rec = **msg;
    Error err = c->ProcessMessage(rec);
    // A handler that failed because the process is stopping (a store it
    // retries until the end) has not handled the record: leave it unread,
    // so the next start hands it over again instead of losing it.
    if (err && err != ErrShutdown && c->Process && c->Process->ShuttingDown()) {
      (void)pc->Close();
      return;
    }
    if (Error serr =
            c->PartitionStore->SetPartitionOffset(Context::Background(), c->Topic, rec.Partition, rec.Offset)) {
      Log().WithError(serr).Fatalf("the ContinualConsumer in {} failed to SetPartitionOffset: {}",
                                   Quote(c->ComponentName), serr);
    }
    if (err == ErrShutdown) {
      if (c->ShutdownCallback) c->ShutdownCallback();
      (void)pc->Close();
      return;
    }
  }
}

// At shutdown the partition's reader closes in a task of its own (a
// context's callback must not block), so no task waits for shutdown meanwhile.
void stopAtShutdown(const std::shared_ptr<const loopState>& c, const std::shared_ptr<LogPartitionConsumer>& pc) {
  c->Process->WaitForShutdown().OnDone([c, pc] {
    Go("consumer stop " + c->ComponentName, [c, pc] {
      (void)pc->Close();
      c->Process->ComponentFinished();
      Log().Infof("Stopped consumer for {} topic {}", Quote(c->ComponentName), Quote(c->Topic));
    });
  });
}

}  // namespace

Error ContinualConsumer::Start() { return StartOffsets().error(); }

Result<std::vector<PartitionOffset>> ContinualConsumer::StartOffsets() {
  KV_ASSIGN_OR_RETURN(std::vector<int32_t> partitions, Consumer->Partitions(Topic));
  std::map<int32_t, int64_t> startOffsets;
  for (int32_t p : partitions) startOffsets[p] = OldestOffset;
  KV_ASSIGN_OR_RETURN(std::vector<PartitionOffset> stored,
                      PartitionStore->PartitionOffsets(Context::Background(), Topic));
  for (const PartitionOffset& o : stored) startOffsets[o.Partition] = o.Offset + 1;

  std::vector<std::shared_ptr<LogPartitionConsumer>> pcs;
  for (const auto& [partition, offset] : startOffsets) {
    auto pc = Consumer->ConsumePartition(Topic, partition, offset);
    if (!pc.ok()) {
      for (auto& made : pcs) (void)made->Close();
      return pc.error();
    }
    pcs.push_back(*pc);
  }

  auto state = std::make_shared<const loopState>(
      loopState{Process, ComponentName, Topic, PartitionStore, ProcessMessage, ShutdownCallback});
  for (auto& pc : pcs) {
    Go("consumer " + ComponentName, [state, pc] { consumePartition(state, pc); });
    if (Process) {
      Process->ComponentStarted();
      stopAtShutdown(state, pc);
    }
  }
  return stored;
}

}  // namespace korvalin::consumers
