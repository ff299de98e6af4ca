// Linked into every benchmark binary: the bench folder is made, named in
// the context and set as TMPDIR before main runs.

#include "bench/benchdir.h"

namespace korvalin::bench {
namespace {
const bool kBenchBaseNamed = !BenchBase().empty();
}  // namespace
}  // namespace korvalin::bench
