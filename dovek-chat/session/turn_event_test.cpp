/*
 * Checks the filter on wire turn events with one table: each row fills in a blank event and says
 * whether it may pass, and the loop at the end converts it and compares. Several rows carry enum
 * numbers that the protocol does not know, because a wire enum can hold them. An event that passes
 * must also keep its turn id and its kind.
 */
#include "dovek-chat/session/turn_event.h"

#include <gtest/gtest.h>

#include <functional>

namespace dovek_chat::session {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_chat::session::convert_turn_event;
using dovek_chat::session::Readiness;

TEST(TurnEvent, OnlyEventsWithSomethingToShowReachTheInterface) {
  struct Case {
    const char* name;
    // The first row leaves the event as it is, so its kind falls to the filter's default case.
    std::function<void(v1::TurnEvent&)> make;
    bool passes;
  } cases[] = {
      {"no kind", [](v1::TurnEvent&) {}, false},
      {"text", [](v1::TurnEvent& e) { e.set_assistant_text().text = "t"; }, true},
      {"shell output", [](v1::TurnEvent& e) { e.set_user_shell_progress().line = "x"; }, false},
      {"shell end", [](v1::TurnEvent& e) { e.set_user_shell_finished(); }, false},
      {"tool images", [](v1::TurnEvent& e) { e.set_tool_images(); }, false},
      {"reply images", [](v1::TurnEvent& e) { e.set_reply_images(); }, false},
      {"login request", [](v1::TurnEvent& e) { e.set_browser_login_request(); }, false},
      {"speed asked 0",
       [](v1::TurnEvent& e) {
         // show_notice is true in all four speed rows, so the flag cannot be what decides between
         // them.
         e.set_effective_speed() = {.requested = v1::Speed{0}, .effective = v1::Speed{2}, .show_notice = true};
       },
       false},
      {"speed asked 4",
       [](v1::TurnEvent& e) {
         e.set_effective_speed() = {.requested = v1::Speed{4}, .effective = v1::Speed{2}, .show_notice = true};
       },
       false},
      {"speed served 0",
       [](v1::TurnEvent& e) {
         // The row after this one passes with the same request of 1, so the served speed of 0
         // alone drops this event.
         e.set_effective_speed() = {.requested = v1::Speed{1}, .effective = v1::Speed{0}, .show_notice = true};
       },
       false},
      {"speed 1 then 3",
       [](v1::TurnEvent& e) {
         e.set_effective_speed() = {.requested = v1::Speed{1}, .effective = v1::Speed{3}, .show_notice = true};
       },
       true},
      {"compaction of trigger 3",
       [](v1::TurnEvent& e) { e.set_compaction_started().trigger = v1::CompactionTrigger{3}; }, false},
      {"automatic compaction", [](v1::TurnEvent& e) { e.set_compaction_started().trigger = v1::CompactionTrigger{2}; },
       true},
      {"compaction ended, trigger 0",
       [](v1::TurnEvent& e) { e.set_compaction_finished().trigger = v1::CompactionTrigger{0}; }, false},
      {"manual compaction ended",
       [](v1::TurnEvent& e) { e.set_compaction_finished().trigger = v1::CompactionTrigger{1}; }, true},
      {"plan step of status 4",
       [](v1::TurnEvent& e) {
         // The first step equals that of the passing plan below; the 4 of the second is enough to
         // hide both.
         e.set_plan_update().plan = {{"a", v1::PlanStepStatus{1}}, {"b", v1::PlanStepStatus{4}}};
       },
       false},
      {"plan",
       [](v1::TurnEvent& e) {
         e.set_plan_update().plan = {{"a", v1::PlanStepStatus{1}}, {"b", v1::PlanStepStatus{3}}};
       },
       true},
      {"credential fill",
       [](v1::TurnEvent& e) { e.set_browser_credential_fill().status = v1::CredentialFillStatus{9}; }, true},
      {"canvas", [](v1::TurnEvent& e) { e.set_canvas_reference(); }, true},
  };
  for (const auto& c : cases) {
    v1::TurnEvent e;
    c.make(e);
    // The converter takes its event by value, so `e` is still whole for the comparison of kinds
    // below.
    const auto got = convert_turn_event("t1", e, Readiness{});
    // All rows share these lines, so the row's name goes into the message. The first wrong row
    // ends the test.
    ASSERT_EQ(got.has_value(), c.passes) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->turn_id, "t1") << c.name;
    EXPECT_EQ(got->event->kind.number(), e.kind.number()) << c.name;
  }
}

}  // namespace

}  // namespace dovek_chat::session
