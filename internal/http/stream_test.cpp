// The errors a connection's thread returns stay usable while the process
// ends: such a thread may still be waiting when the static destructors run.

#include "internal/http/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "internal/context.h"
#include "internal/http/body.h"
#include "internal/http/server.h"

namespace korvalin::http {
namespace {

std::atomic<bool> useAtExit{false};

// Runs after every static destructor, as such a thread would.
__attribute__((destructor)) void useErrorsAtExit() {
  if (!useAtExit) return;
  for (const Error* e : {&ErrTimeout, &ErrClosed, &ErrServerClosed, &ErrBodyTooLarge, &korvalin::ErrCanceled,
                         &korvalin::ErrDeadlineExceeded}) {
    Error copy = *e;
    if (!Is(copy, *e)) std::_Exit(2);
  }
}

TEST(StreamErrorsDeathTest, OutliveTheStaticDestructors) {
  // A child of its own: one forked from a process with threads has threads
  // the leak check at exit cannot stop.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        useAtExit = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvalin::http
