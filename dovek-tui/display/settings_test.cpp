#include "dovek-tui/display/settings.h"

#include <gtest/gtest.h>

namespace dovek_client::settings {
namespace {

dovek_protocol::v1::ThreadSettings valid() {
  dovek_protocol::v1::ThreadSettings w;
  w.model = "chat-model";
  w.provider = "velmora";
  w.speed = 1;
  w.mode = 1;
  w.profile = 1;
  return w;
}

TEST(SessionSettings, FromWireRefusesUnknownValues) {
  using W = dovek_protocol::v1::ThreadSettings;
  struct Case {
    const char* name;
    void (*change)(W&);
    bool accepted;
  } cases[] = {
      {"valid", [](W&) {}, true},
      {"mode 0", [](W& w) { w.mode = 0; }, false},
      {"mode 2", [](W& w) { w.mode = 2; }, true},
      {"profile 3", [](W& w) { w.profile = 3; }, false},
      {"speed 0", [](W& w) { w.speed = 0; }, false},
      {"speed 3", [](W& w) { w.speed = 3; }, true},
      {"backend 5", [](W& w) { w.backend = 5; }, false},
      {"backend 4", [](W& w) { w.backend = 4; }, true},
      {"backend -1", [](W& w) { w.backend = -1; }, false},
      {"effort 0", [](W& w) { w.effort = 0; }, false},
      {"effort 7", [](W& w) { w.effort = 7; }, true},
      {"effort 8", [](W& w) { w.effort = 8; }, false},
      {"last speed 4", [](W& w) { w.last_effective_speed = 4; }, false},
      {"last speed 2", [](W& w) { w.last_effective_speed = 2; }, true},
      {"unknown capabilities",
       [](W& w) {
         w.capabilities = {99, -3};
       },
       true},
  };
  for (const auto& c : cases) {
    W w = valid();
    c.change(w);
    EXPECT_EQ(SessionSettings::from_wire(w).has_value(), c.accepted) << c.name;
  }
  EXPECT_FALSE(SessionSettings::from_wire(W{}).has_value()) << "unset mode, profile and speed read as 0";
}

TEST(SessionSettings, CopiesAndLabels) {
  auto w = valid();
  w.capabilities = {99, 1};
  w.revision = 7;
  w.permission_mode = 3;
  auto s = SessionSettings::from_wire(w);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->effort);
  EXPECT_EQ(s->capabilities, (std::vector<int32_t>{99, 1}));
  EXPECT_EQ(s->revision, 7u);
  EXPECT_EQ(s->display_model(), "chat-model");
  s->provider = "Velmora";
  EXPECT_EQ(s->display_model(), "Velmora/chat-model");
  s->provider = "";
  EXPECT_EQ(s->display_model(), "/chat-model");
  EXPECT_EQ(s->selection(), (std::pair<std::string, std::string>{"", "chat-model"}));
}

TEST(SessionSettings, ParseEffort) {
  EXPECT_EQ(parse_effort("xhigh"), (std::variant<Effort, std::string>(6)));
  EXPECT_EQ(parse_effort("max"), (std::variant<Effort, std::string>(7)));
  EXPECT_EQ(parse_effort("none"), (std::variant<Effort, std::string>(1)));
  for (const char* refused : {"High", " high", "", "ultra"})
    EXPECT_EQ(parse_effort(refused), (std::variant<Effort, std::string>(std::string(refused)))) << refused;
}

}  // namespace
}  // namespace dovek_client::settings
