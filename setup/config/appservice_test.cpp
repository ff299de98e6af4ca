#include "setup/config/appservice.h"

#include <gtest/gtest.h>

namespace korvalin::config {
namespace {

ApplicationService Parse(const std::string& yaml) {
  auto as = ParseApplicationService(yaml);
  EXPECT_TRUE(as.ok()) << as.error().Message();
  return as.ok() ? *as : ApplicationService{};
}

TEST(ApplicationServiceTest, NamespaceMatching) {
  ApplicationService as = Parse(R"(
id: bridge
namespaces:
  users:
    - {exclusive: false, regex: "_bridge_"}
    - {exclusive: true, regex: "^@owned_[a-z]+:example\\.org$"}
  rooms:
    - {exclusive: false, regex: "!bridged"}
  aliases:
    - {exclusive: true, regex: "#bridge_"}
    - {exclusive: false}
)");
  struct Case {
    std::string what;
    bool got, want;
  };
  for (const auto& c : std::vector<Case>{
           // A search anywhere in the text, anchored only when the expression is.
           {"user in the middle", as.IsInterestedInUserID("@x_bridge_y:example.org"), true},
           {"anchored user", as.IsInterestedInUserID("@owned_bob:example.org"), true},
           {"anchored user with suffix", as.IsInterestedInUserID("@owned_bob:example.org.evil"), false},
           {"other user", as.IsInterestedInUserID("@alice:example.org"), false},
           {"room", as.IsInterestedInRoomID("!bridged123:example.org"), true},
           {"other room", as.IsInterestedInRoomID("!plain:example.org"), false},
           {"alias", as.IsInterestedInRoomAlias("#bridge_chat:example.org"), true},
           {"other alias", as.IsInterestedInRoomAlias("#chat:example.org"), false},
           // Only exclusive namespaces own users.
           {"owns exclusive", as.OwnsNamespaceCoveringUserId("@owned_bob:example.org"), true},
           {"does not own shared", as.OwnsNamespaceCoveringUserId("@x_bridge_y:example.org"), false},
       }) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }

  // Text far beyond any identifier's length is refused rather than handed
  // to the matcher, which would run out of stack on it.
  std::string huge = "@x_bridge_" + std::string(200000, 'a') + ":example.org";
  EXPECT_FALSE(as.IsInterestedInUserID(huge));
  auto dotStar = Regexp::Compile("@irc_.*:localhost");
  ASSERT_TRUE(dotStar.ok());
  EXPECT_FALSE(dotStar->MatchString("@irc_" + std::string(200000, 'a') + ":localhost"));
  EXPECT_TRUE(dotStar->MatchString("@irc_" + std::string(200, 'a') + ":localhost"));

  ApplicationService none = Parse("id: empty\n");
  EXPECT_FALSE(none.IsInterestedInUserID("@anyone:example.org"));
  EXPECT_FALSE(none.IsInterestedInRoomID("!r:example.org"));
  EXPECT_FALSE(none.OwnsNamespaceCoveringUserId("@anyone:example.org"));
}

TEST(ApplicationServiceTest, BadRegistrations) {
  for (const std::string yaml : {"- a\n- b\n", "id: x\nnamespaces:\n  users:\n    - {regex: \"(\"}\n",
                                 "id: x\nrate_limited: maybe\n", "id: [unclosed"}) {
    EXPECT_FALSE(ParseApplicationService(yaml).ok()) << yaml;
  }
}

}  // namespace
}  // namespace korvalin::config
