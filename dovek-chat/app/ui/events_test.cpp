/*
 * Applies interface events to an `InterfaceState` and checks both halves of the result: what
 * changed in the state and what the `Reply` hands back to the sender. The first five tests run a
 * table of rows, with a new state for each row so that no row sees another's changes. The
 * watched-turn test instead drives one state through a fixed sequence, where each step relies on
 * the ones before it.
 */
#include "dovek-chat/app/ui/events.h"

#include <gtest/gtest.h>

#include "dovek-chat/app/ui/interface_state.h"

namespace dovek_chat::app::ui {
namespace {

// A state holding something of everything a change of session may forget.
std::unique_ptr<InterfaceState> filled_state() {
  auto s = std::make_unique<InterfaceState>(InterfaceState::Init{
      .earlier_messages = {drawing::EarlierMessage{.text = "first", .id = "m1", .start = 0, .end = 1}}});
  // Set after the state is built with its one earlier message, so the anchor has a message to
  // mark.
  s->conversation.set_edit_anchor(0);
  s->conversation.pager_replacements().push(dovek_tui::transcript::PagerReplacement{
      .lines = {Line::raw("whole")}, .whole_result = std::nullopt, .start = 0, .end = 1});
  s->input_area.queue().push_back(composer::queue::queued::Prompt{{"queued", {}}});
  s->live.start_steering(turn::SteeringInput{.id = "s1", .submission = {"steer", {}}});
  // Any count other than the default would do; the session test looks for this same 2 to tell kept
  // agents from forgotten ones.
  s->status.agents().counter = 2;
  s->switching.set_side_exists(true);
  return s;
}

// The earlier messages and the side conversation go in every row; the flags say which of the other
// parts survive. Another provider's session, for example, keeps the queue, the steering input and
// the agents but loses the edit anchor and the pager's replacements.
TEST(SessionChange, EachKindForgetsWhatBelongedToTheOldSession) {
  struct Case {
    const char* name;
    // An `Event` can be moved but not copied, and the table is const, so each row holds a function
    // that makes its event on demand.
    Event (*change)();
    // One flag covers three parts, because in each row they are kept or forgotten together.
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

// Crosses both answers with both dialogs: an answer that comes once another dialog is open must
// neither close that dialog nor put its error there.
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
    // Null when the dialog has closed or is of another kind, so in those rows the expected error
    // is none.
    const auto* rename = s.overlays.dialog_as<dialogs::rename_dialog::RenameDialog>();
    EXPECT_EQ(rename ? rename->error : std::nullopt, c.error);
  }
}

namespace input = dovek_tui::custom_terminal::input;

input::Key key_of(input::KeyCode code, char32_t ch = 0, uint8_t modifiers = 0) {
  return input::Key{.code = code, .ch = ch, .number = 0, .modifiers = modifiers};
}

// Enter gives a `Rename` action but leaves the dialog open, since the server may still refuse and
// the error needs a place to show. `taken` tells only that a dialog was open: Esc is taken
// although it yields no rename.
TEST(OverlayKey, TheOpenDialogTakesItsKeyAndClosesAsItsAnswerAsks) {
  struct Case {
    const char* name;
    bool rename_dialog_open;
    input::Key key;
    bool taken;
    bool renames;
    bool dialog_stays;
  };
  const Case cases[] = {
      {"no dialog", false, key_of(input::KeyCode::Enter), false, false, false},
      {"Enter renames, the dialog kept for the answer", true, key_of(input::KeyCode::Enter), true, true, true},
      {"a letter edits the title", true, key_of(input::KeyCode::Char, U'x'), true, false, true},
      {"Esc closes", true, key_of(input::KeyCode::Esc), true, false, false},
      {"Ctrl+C closes", true, key_of(input::KeyCode::Char, U'c', input::mods::kCtrl), true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceState s({});
    if (c.rename_dialog_open) (void)apply(s, ev::DialogOpened{dialogs::rename_dialog::RenameDialog("s1", "Old")});
    auto reply = apply(s, ev::OverlayKey{c.key, ev::OverlayKey::Target::Dialog});
    EXPECT_EQ(reply.taken, c.taken);
    // Null both when the key led to no choice and when the choice was something other than a
    // rename.
    const auto* rename = reply.dialog ? std::get_if<dialogs::dialog_action::Rename>(&reply.dialog->kind) : nullptr;
    EXPECT_EQ(rename != nullptr, c.renames);
    EXPECT_EQ(s.overlays.dialog() != nullptr, c.dialog_stays);
  }
}

// `taken` here means that Ctrl+C declined, not that the key was handled, so "y" gives false. The
// queue is paused only if something waits in it: with nothing queued, Ctrl+C still declines but
// `paused` stays false.
TEST(OverlayKey, CtrlCForTheApprovalPromptDeclinesAndPausesAWaitingQueue) {
  struct Case {
    const char* name;
    input::Key key;
    bool queued;
    bool declined;
    bool paused;
  };
  const Case cases[] = {
      {"Ctrl+C, a queue waiting", key_of(input::KeyCode::Char, U'c', input::mods::kCtrl), true, true, true},
      {"Ctrl+C, nothing queued", key_of(input::KeyCode::Char, U'c', input::mods::kCtrl), false, true, false},
      {"another key", key_of(input::KeyCode::Char, U'y'), true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceState s({});
    if (c.queued) (void)apply(s, ev::InputQueued{composer::queue::queued::Prompt{{"next", {}}}});
    EXPECT_EQ(apply(s, ev::OverlayKey{c.key, ev::OverlayKey::Target::Approval}).taken, c.declined);
    EXPECT_EQ(s.input_area.queue().paused, c.paused);
  }
}

// The block enters the transcript in every row; what differs is when it goes to the terminal. Held
// for a burst, it comes back with the release; under a full-screen view it is neither written nor
// held, and stays in the transcript alone.
TEST(Committed, ABlockIsKeptAndLeftForTheTerminalUnlessHeldOrUnderAFullScreenView) {
  struct Case {
    const char* name;
    bool holding;
    bool alt_screen;
    bool written_at_once;
    size_t held_later;
  };
  const Case cases[] = {
      {"inline", false, false, true, 0},
      {"held for the burst", true, false, false, 1},
      {"under a full-screen view", false, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceState s({});
    if (c.holding) (void)apply(s, ev::CommitsHeld{});
    if (c.alt_screen) (void)apply(s, ev::AltScreen{true});
    auto reply = apply(s, ev::Committed{{.kind = dovek_tui::commit::BlockKind::Notice, .lines = {Line::raw("one")}}});
    EXPECT_EQ(s.conversation.transcript().lines.size(), 1u);
    ASSERT_EQ(reply.write.has_value(), c.written_at_once);
    if (reply.write) {
      ASSERT_EQ(reply.write->lines.size(), 1u);
      EXPECT_TRUE(reply.write->held.empty());
    }
    // Sent in every row, also where nothing was held: `taken` is then false, yet the reply still
    // carries a write, whose `held` is empty.
    auto released = apply(s, ev::CommitsReleased{});
    EXPECT_EQ(released.taken, c.held_later > 0);
    EXPECT_EQ(released.write->held.size(), c.held_later);
    // The release moves the held lines out, so a second one could not write them twice.
    EXPECT_TRUE(s.conversation.transcript().held.empty());
  }
}

TEST(WatchChanged, TheOldestWaitingTurnIsFollowedAndOneLeftWaitsFirstAgainWithoutItsEvents) {
  using Kind = ev::WatchChanged::Kind;
  InterfaceState s({});
  // Neither turn is followed yet, so both wait, "a" ahead of "b".
  for (const char* id : {"a", "b"})
    (void)apply(s, ev::WatchRouted{event::ForeignTurnStarted{id, event::cause::Goal{}}});
  // Still waiting, "a" keeps this event for later, and the reply routes nothing.
  EXPECT_FALSE(apply(s, ev::WatchRouted{event::ForeignTurn{"a", event::TurnEvent{"a", nullptr}}}).routed);

  auto taken = apply(s, ev::WatchChanged{.kind = Kind::NextTaken}).watched;
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->turn_id, "a");
  // Only the turn's event is queued; the start that put "a" in line is not counted.
  EXPECT_EQ(taken->queued.size(), 1u);
  EXPECT_EQ(s.watch.current(), "a");
  (void)apply(s, ev::WatchChanged{.kind = Kind::PromptSet, .text = "fix it"});
  EXPECT_EQ(s.watch.prompt(), "fix it");
  // Followed now, its events pass.
  EXPECT_TRUE(apply(s, ev::WatchRouted{event::ForeignTurn{"a", event::TurnEvent{"a", nullptr}}}).routed);

  (void)apply(s, ev::WatchChanged{.kind = Kind::Suspended, .left = std::move(*taken)});
  EXPECT_FALSE(s.watch.current());
  // Taking "a" had left only "b" in line; suspending puts "a" back in front, which makes two.
  ASSERT_EQ(s.watch.watched().size(), 2u);
  EXPECT_EQ(s.watch.watched().front().turn_id, "a");
  // "a" was handed back with its one event still in `queued`, and suspending drops it, so
  // following "a" again does not replay it.
  EXPECT_TRUE(s.watch.watched().front().queued.empty());

  (void)apply(s, ev::WatchChanged{.kind = Kind::Followed, .text = "c"});
  EXPECT_EQ(s.watch.current(), "c");
  (void)apply(s, ev::WatchChanged{.kind = Kind::Stopped});
  EXPECT_FALSE(s.watch.current());
  // The first text goes with the followed turn, so the next one does not start with "fix it".
  EXPECT_FALSE(s.watch.prompt());

  // Following "c" left the line as it was, so "a" and "b" come out in order; the second take
  // replaces "a" without a stop between.
  for (const char* id : {"a", "b"}) EXPECT_EQ(apply(s, ev::WatchChanged{.kind = Kind::NextTaken}).watched->turn_id, id);
  EXPECT_FALSE(apply(s, ev::WatchChanged{.kind = Kind::NextTaken}).watched);
  // With no turn waiting, the take changes nothing, and "b" is still followed.
  EXPECT_EQ(s.watch.current(), "b");
}

}  // namespace
}  // namespace dovek_chat::app::ui
