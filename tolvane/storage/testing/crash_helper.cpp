// Publishes to the message log without end while a ContinualConsumer
// follows the topic, reporting on a file descriptor each offset whose send
// returned ("a <offset>") and each offset handed to the handler
// ("h <offset>"). The crash test kills it with SIGKILL mid-stream.
//
//   tolvane_crash_helper <tolvane dsn> <component dsn> <report fd>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/consumers/consumers.h"
#include "internal/sqlutil/migrate.h"
#include "tolvane/storage/storage.h"

using namespace korvalin;

namespace {

int reportFD = -1;

void report(char kind, int64_t offset) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "%c %lld\n", kind, static_cast<long long>(offset));
  // One short write is atomic on a pipe, so lines from both tasks never mix.
  if (write(reportFD, line, static_cast<size_t>(n)) != n) std::_Exit(3);
}

[[noreturn]] void fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <tolvane dsn> <component dsn> <report fd>\n", argv[0]);
    return 2;
  }
  reportFD = std::stoi(argv[3]);
  const std::string topic = "KorvalinOutputRoomEvent";

  auto store = tolvane::storage::NewDatabase(argv[1]);
  if (!store.ok()) fail("NewDatabase", store.error());
  auto broker = tolvane::Tolvane::New(*store);
  if (!broker.ok()) fail("New", broker.error());

  sqlutil::DatabaseOptions opts;
  opts.ConnectionString = sqlutil::DataSource(argv[2]);
  auto component = sqlutil::Open(opts);
  if (!component.ok()) fail("Open", component.error());
  sqlutil::PartitionOffsetStatements offsets;
  if (Error err = offsets.Prepare(component->get(), sqlutil::NewWriterFor(component->get()), "crashtest")) {
    fail("Prepare", err);
  }
  consumers::PartitionStorer& storer = offsets;

  consumers::ContinualConsumer c;
  c.ComponentName = "crashtest/roomserver";
  c.Topic = topic;
  c.Consumer = *broker;
  c.PartitionStore = &storer;
  c.ProcessMessage = [](const consumers::ConsumerRecord& r) {
    report('h', r.Offset);
    return Error();
  };
  if (Error err = c.Start()) fail("Start", err);

  int64_t next = (*broker)->HighWaterMarks()[topic][0];
  for (int i = 0; i < 1000000; ++i, ++next) {
    consumers::ProducerRecord r;
    r.Topic = topic;
    r.Key = consumers::Bytes("!room:crash");
    r.Value = consumers::Bytes("msg-" + std::to_string(next));
    auto sent = (*broker)->SendMessage(r);
    if (!sent.ok()) fail("SendMessage", sent.error());
    report('a', sent->Offset);
  }
  return 0;
}
