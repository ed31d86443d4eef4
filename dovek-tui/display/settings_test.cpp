/*
 * Checks which server settings are accepted, how they are copied and labelled, and how effort
 * names are read. The acceptance test starts from one message that passes, changes one field for
 * each case and looks at whether from_wire returns a value. The values tried sit mostly at the
 * edges of each enum's range.
 */
#include "dovek-tui/display/settings.h"

#include <gtest/gtest.h>

namespace dovek_tui::display::settings {
namespace {

namespace v1 = dovek_protocol::v1;

// The smallest message these tests need accepted: mode, profile and speed must be set, while
// backend, effort and last speed stay at their defaults.
dovek_protocol::v1::ThreadSettings valid() {
  dovek_protocol::v1::ThreadSettings w;
  w.model = "chat-model";
  w.provider = "velmora";
  w.speed = v1::Speed::Standard;
  w.mode = v1::SessionMode::Default;
  w.profile = v1::SessionProfile::Default;
  return w;
}

// An optional effort or last speed may be missing, but when present it must be known, so effort 0
// is refused. Capabilities are plain integers and go unchecked: 99 and -3 pass.
TEST(SessionSettings, FromWireRefusesUnknownValues) {
  using W = dovek_protocol::v1::ThreadSettings;
  struct Case {
    const char* name;
    void (*change)(W&);
    bool accepted;
  } cases[] = {
      {"valid", [](W&) {}, true},
      {"mode 0", [](W& w) { w.mode = v1::SessionMode{0}; }, false},
      {"mode 2", [](W& w) { w.mode = v1::SessionMode{2}; }, true},
      {"profile 3", [](W& w) { w.profile = v1::SessionProfile{3}; }, false},
      {"speed 0", [](W& w) { w.speed = v1::Speed{0}; }, false},
      {"speed 3", [](W& w) { w.speed = v1::Speed{3}; }, true},
      {"backend 5", [](W& w) { w.backend = v1::Backend{5}; }, false},
      {"backend 4", [](W& w) { w.backend = v1::Backend{4}; }, true},
      {"backend -1", [](W& w) { w.backend = v1::Backend{-1}; }, false},
      {"effort 0", [](W& w) { w.effort = v1::Effort{0}; }, false},
      {"effort 7", [](W& w) { w.effort = v1::Effort{7}; }, true},
      {"effort 8", [](W& w) { w.effort = v1::Effort{8}; }, false},
      {"last speed 4", [](W& w) { w.last_effective_speed = v1::Speed{4}; }, false},
      {"last speed 2", [](W& w) { w.last_effective_speed = v1::Speed{2}; }, true},
      {"unknown capabilities",
       [](W& w) {
         w.capabilities = {99, -3};
       },
       true},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh message, so one change cannot leak into the next.
    W w = valid();
    c.change(w);
    EXPECT_EQ(SessionSettings::from_wire(w).has_value(), c.accepted) << c.name;
  }
  // A default message fails as a whole, which is why valid() has to fill in the three fields.
  EXPECT_FALSE(SessionSettings::from_wire(W{}).has_value()) << "unset mode, profile and speed read as 0";
}

TEST(SessionSettings, CopiesAndLabels) {
  auto w = valid();
  w.capabilities = {99, 1};
  w.revision = 7;
  // SessionSettings has no field for this, so setting it shows that from_wire accepts the message
  // regardless.
  w.permission_mode = v1::PermissionMode::FullAccess;
  auto s = SessionSettings::from_wire(w);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->effort);
  EXPECT_EQ(s->capabilities, (std::vector<int32_t>{99, 1}));
  EXPECT_EQ(s->revision, 7u);
  EXPECT_EQ(s->display_model(), "chat-model");
  // The provider is changed on the copy, since display_model and selection read the current fields
  // and keep nothing from the message.
  s->provider = "Velmora";
  EXPECT_EQ(s->display_model(), "Velmora/chat-model");
  s->provider = "";
  EXPECT_EQ(s->display_model(), "/chat-model");
  EXPECT_EQ(s->selection(), (std::pair<std::string, std::string>{"", "chat-model"}));
}

// Names match exactly, with no trimming or case folding; a refused name comes back unchanged as
// the string alternative.
TEST(SessionSettings, ParseEffort) {
  EXPECT_EQ(parse_effort("xhigh"), (std::variant<Effort, std::string>(Effort::Xhigh)));
  EXPECT_EQ(parse_effort("max"), (std::variant<Effort, std::string>(Effort::Max)));
  EXPECT_EQ(parse_effort("none"), (std::variant<Effort, std::string>(Effort::None)));
  for (const char* refused : {"High", " high", "", "ultra"})
    EXPECT_EQ(parse_effort(refused), (std::variant<Effort, std::string>(std::string(refused)))) << refused;
}

}  // namespace
}  // namespace dovek_tui::display::settings
