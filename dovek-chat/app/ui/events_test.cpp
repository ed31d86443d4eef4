#include "dovek-chat/app/ui/events.h"

#include <gtest/gtest.h>

#include "dovek-chat/app/ui/interface_state.h"

namespace dovek_chat::app::ui {
namespace {

// A state holding something of everything a change of session may forget.
std::unique_ptr<InterfaceState> filled_state() {
  auto s = std::make_unique<InterfaceState>(InterfaceState::Init{
      .earlier_messages = {drawing::EarlierMessage{.text = "first", .id = "m1", .start = 0, .end = 1}}});
  s->conversation.set_edit_anchor(0);
  s->conversation.pager_replacements().push(dovek_tui::transcript::PagerReplacement{
      .lines = {Line::raw("whole")}, .whole_result = std::nullopt, .start = 0, .end = 1});
  s->input_area.queue().push_back(composer::queue::queued::Prompt{{"queued", {}}});
  s->live.start_steering(turn::SteeringInput{.id = "s1", .submission = {"steer", {}}});
  s->status.agents().counter = 2;
  s->switching.set_side_exists(true);
  return s;
}

TEST(SessionChange, EachKindForgetsWhatBelongedToTheOldSession) {
  struct Case {
    const char* name;
    Event (*change)();
    bool keeps_queue_steering_agents;
    bool keeps_edit_anchor;
    bool keeps_pager_replacements;
  };
  const Case cases[] = {
      {"another account's session", [] -> Event { return change::AccountSession{}; }, false, false, true},
      {"another provider's session", [] -> Event { return change::ProviderSession{}; }, true, false, false},
      {"the conversation cleared", [] -> Event { return change::ClearedSession{}; }, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = filled_state();
    (void)apply(*s, c.change());
    EXPECT_TRUE(s->conversation.earlier_messages().empty());
    EXPECT_FALSE(s->switching.side_exists());
    EXPECT_EQ(!s->input_area.queue().empty(), c.keeps_queue_steering_agents);
    EXPECT_EQ(s->live.steering() != nullptr, c.keeps_queue_steering_agents);
    EXPECT_EQ(s->status.agents().counter == 2, c.keeps_queue_steering_agents);
    EXPECT_EQ(s->conversation.edit_anchor().has_value(), c.keeps_edit_anchor);
    EXPECT_EQ(!s->conversation.pager_replacements().entries().empty(), c.keeps_pager_replacements);
  }
}

TEST(RenameAnswer, ReachesOnlyAnOpenRenameDialog) {
  struct Case {
    const char* name;
    bool rename_dialog_open;
    Event (*answer)();
    bool dialog_stays;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"refused, rename dialog", true, [] -> Event { return ev::RenameFailed{"refused"}; }, true, "refused"},
      {"renamed, rename dialog", true, [] -> Event { return ev::Renamed{}; }, false, std::nullopt},
      {"refused, theme picker", false, [] -> Event { return ev::RenameFailed{"refused"}; }, true, std::nullopt},
      {"renamed, theme picker", false, [] -> Event { return ev::Renamed{}; }, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceState s({});
    if (c.rename_dialog_open) (void)apply(s, ev::DialogOpened{dialogs::rename_dialog::RenameDialog("s1", "Old")});
    else (void)apply(s, ev::ThemePickerOpened{});
    (void)apply(s, c.answer());
    EXPECT_EQ(s.overlays.dialog() != nullptr, c.dialog_stays);
    const auto* rename = s.overlays.dialog_as<dialogs::rename_dialog::RenameDialog>();
    EXPECT_EQ(rename ? rename->error : std::nullopt, c.error);
  }
}

}  // namespace
}  // namespace dovek_chat::app::ui
