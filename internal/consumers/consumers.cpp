#include "internal/consumers/consumers.h"

#include <map>
#include <mutex>

#include "internal/consumers/quote.h"
#include "internal/log.h"
#include "internal/task.h"

namespace korvalin::consumers {

const Error& ErrShutdown = *new Error(NewError("shutdown"));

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

// Whether a partition's loop is inside a handler, so that shutdown counts
// the component finished only once no handler can still touch its store.
class partitionTurn {
 public:
  // False once shutdown has begun: the record is left unread.
  bool Begin() {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return false;
    busy_ = true;
    return true;
  }
  // True when shutdown came during the handler and the loop must end.
  bool End(const loopState& c) {
    std::lock_guard<std::mutex> g(mu_);
    busy_ = false;
    if (!stopping_) return false;
    finish(c);
    return true;
  }
  void Stop(const loopState& c) {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    if (!busy_) finish(c);
  }

 private:
  void finish(const loopState& c) {
    if (finished_) return;
    finished_ = true;
    Log().Infof("Stopped consumer for {} topic {}", Quote(c.ComponentName), Quote(c.Topic));
    c.Process->ComponentFinished();
  }

  std::mutex mu_;
  bool busy_ = false;
  bool stopping_ = false;
  bool finished_ = false;
};

void consumePartition(const std::shared_ptr<const loopState>& c, const std::shared_ptr<LogPartitionConsumer>& pc,
                      const std::shared_ptr<partitionTurn>& turn) {
  for (;;) {
    std::optional<ConsumerRecordPtr> msg = pc->Messages().Recv();
    if (!msg || (turn && !turn->Begin())) {
      (void)pc->Close();
      return;
    }
    const bool stop = [&] {
      const ConsumerRecord& rec = **msg;
      Error err = c->ProcessMessage(rec);
      // A handler that failed because the process is stopping (a store it
      // retries until the end) has not handled the record: leave it unread,
      // so the next start hands it over again instead of losing it.
      if (err && err != ErrShutdown && c->Process && c->Process->ShuttingDown()) return true;
      if (Error serr =
              c->PartitionStore->SetPartitionOffset(Context::Background(), c->Topic, rec.Partition, rec.Offset)) {
        Log().WithError(serr).Fatalf("the ContinualConsumer in {} failed to SetPartitionOffset: {}",
                                     Quote(c->ComponentName), serr);
      }
      if (err == ErrShutdown) {
        if (c->ShutdownCallback) c->ShutdownCallback();
        return true;
      }
      return false;
    }();
    const bool stopped = turn && turn->End(*c);
    if (stop || stopped) {
      (void)pc->Close();
      return;
    }
  }
}

// At shutdown the partition's reader closes in a task of its own (a
// context's callback must not block), so no task waits for shutdown meanwhile.
// The component counts as finished once its loop is out of any handler.
void stopAtShutdown(const std::shared_ptr<const loopState>& c, const std::shared_ptr<LogPartitionConsumer>& pc,
                    const std::shared_ptr<partitionTurn>& turn) {
  c->Process->WaitForShutdown().OnDone([c, pc, turn] {
    Go("consumer stop " + c->ComponentName, [c, pc, turn] {
      (void)pc->Close();
      turn->Stop(*c);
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
    auto turn = Process ? std::make_shared<partitionTurn>() : nullptr;
    if (Process) Process->ComponentStarted();
    Go("consumer " + ComponentName, [state, pc, turn] { consumePartition(state, pc, turn); });
    if (Process) stopAtShutdown(state, pc, turn);
  }
  return stored;
}

}  // namespace korvalin::consumers
