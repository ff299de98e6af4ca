/*
 * Checks the switch, the attach order and the separation of kinds in one sequence, because each
 * step builds on the process-wide state left by the one before.
 */
#include "internal/hooks/hooks.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvalin::hooks {
namespace {

// One test: the switch is process-wide and is never turned off again.
TEST(HooksTest, OffUntilEnabledThenRunInAttachOrder) {
  int early = 0;
  Attach(KindNewEventPersisted, [&](const std::any&) { ++early; });
  hooks::Run(KindNewEventPersisted, std::string("$e0"));
  EXPECT_EQ(early, 0);
  EXPECT_FALSE(Enabled());

  Enable();
  hooks::Run(KindNewEventPersisted, std::string("$e1"));
  EXPECT_EQ(early, 0) << "a callback attached while off was kept";

  std::vector<std::string> calls;
  Attach(KindNewEventPersisted, [&](const std::any& v) { calls.push_back("first " + std::any_cast<std::string>(v)); });
  Attach(KindNewEventPersisted, [&](const std::any& v) { calls.push_back("second " + std::any_cast<std::string>(v)); });
  Attach(KindNewEventReceived, [&](const std::any&) { calls.push_back("received"); });
  hooks::Run(KindNewEventPersisted, std::string("$e2"));
  // A kind with no callbacks is a no-op. Were this value to reach the callbacks above, their
  // any_cast to std::string would throw on the int.
  hooks::Run("unknown_kind", 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"first $e2", "second $e2"}));
  hooks::Run(KindNewEventReceived, 0);
  EXPECT_EQ(calls.back(), "received");
}

}  // namespace
}  // namespace korvalin::hooks
