/*
 * The tests check where input goes while a turn runs, with neither a server nor a real terminal
 * behind them. A fixture builds an App on a small runtime, and most tests pass key and paste
 * events to route_streaming_event with the App's own parts, then look at the overlay or dialog,
 * the composer, the cancellation and the reply channel. The tick and the dialog choices are called
 * directly instead. Table cases within a test share one App and one cancellation, so each loop
 * first puts back what the previous case may have changed.
 */
#include "dovek-chat/app/turn/turn_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/dialogs/dialog.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/display/user_input.h"
#include "dovek-tui/request_user_input.h"

namespace dovek_chat::app::turn::turn_host {
namespace {

namespace input = dovek_tui::custom_terminal::input;
using dovek_tui::display::user_input::Answers;
using dovek_tui::display::user_input::Questions;

// A plain key unless `mods` says otherwise; `ch` matters for KeyCode::Char and stays 0 for named
// keys such as Enter and Esc.
input::Key key(input::KeyCode code, char32_t ch = 0, uint8_t mods = 0) {
  return input::Key{.code = code, .ch = ch, .number = 0, .modifiers = mods};
}

// The option list is empty and is_other is set, so typed text is what the tests can look for in an
// answer. Without `auto_ms` the question has no window after which it resolves itself.
Questions one_question(std::optional<uint64_t> auto_ms = std::nullopt) {
  Questions q;
  q.auto_resolution_ms = auto_ms;
  q.questions.push_back(dovek_protocol::v1::UserInputQuestion{
      .id = "q1", .header = "Color", .question = "Which one?", .is_other = true, .options = {}});
  return q;
}

struct TurnKeysTest : ::testing::Test {
  // Declared before `app`, which is built on its executor, so the runtime is also destroyed after
  // it.
  dovek_async::Runtime rt{1, 1};
  std::unique_ptr<App> app;
  dovek_client::cancel::Cancellation cancel;
  // Filled by ask() and replaced by the next one. Resetting it destroys the receiving end, which
  // is how a test withdraws a question.
  std::optional<dovek_async::ReplyReceiver<std::optional<Answers>>> answers;

  TurnKeysTest() {
    // Both ends go into the App, so what the interface posts can be read back through
    // app->events_rx.
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
  }
  // The App goes first, while the runtime, the cancellation and the receiver still exist.
  ~TurnKeysTest() override { app.reset(); }

  // Opens a question in the live turn and keeps the receiving end of its reply in `answers`. A
  // test can pass an `opened` in the past to make a question look old without waiting.
  void ask(Questions q, dovek_tui::request_user_input::MonoClock::time_point opened =
                            dovek_tui::request_user_input::MonoClock::now()) {
    auto [tx, rx] = dovek_async::reply_channel<std::optional<Answers>>();
    answers.emplace(std::move(rx));
    // For a structured binding, decltype names the element's own type, so make_shared builds a
    // sender and moves this one into it.
    app->live_turn().open_request_user_input(
        UserInputPrompt{dovek_tui::request_user_input::RequestUserInputOverlay(std::move(q), 58, opened),
                        std::make_shared<decltype(tx)>(std::move(tx))});
  }
};

// Each case opens a new question, sends its events and reads the reply. In the case with two Esc
// keys the first only leaves the typed note; had it declined already, the second would find no
// question to take it and could reach the turn, which must stay uncancelled.
TEST_F(TurnKeysTest, KeysDuringATurnAnswerOrDeclineAndOnlyCtrlCStopsTheTurn) {
  struct Case {
    const char* name;
    std::vector<input::Event> events;
    bool answered;   // an answer went back (else declined)
    bool cancelled;  // the turn was interrupted
    // Text the answer must contain; looked at only when `answered` is set.
    std::string note;
  };
  const Case cases[] = {
      {"typed then enter",
       {key(input::KeyCode::Char, U'b'), key(input::KeyCode::Char, U'g'), key(input::KeyCode::Enter)},
       true,
       false,
       "bg"},
      {"pasted then enter", {input::Paste{"blue\x01"}, key(input::KeyCode::Enter)}, true, false, "blue"},
      {"esc", {key(input::KeyCode::Esc)}, false, false, ""},
      {"esc leaves notes, a second esc declines",
       {key(input::KeyCode::Char, U'b'), key(input::KeyCode::Esc), key(input::KeyCode::Esc)},
       false,
       false,
       ""},
      {"ctrl-c", {key(input::KeyCode::Char, U'c', input::mods::kCtrl)}, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cancellation, composer text and steering message outlive a case, so all three are set up
    // again.
    cancel.reset();
    app->input_area().composer().clear();
    // A steering message under way gives the check below an `interrupted` flag to read, and a new
    // one starts with the flag unset.
    app->live_turn().start_steering(SteeringInput{.id = "s1"});
    ask(one_question());
    for (const auto& e : c.events) {
      auto out = route_streaming_event(app->turn_parts(), e, cancel, 0);
      EXPECT_EQ(out.kind, StreamingKind::Handled);
    }
    EXPECT_FALSE(app->live_turn().request_user_input());
    EXPECT_TRUE(app->input_area().composer().buffer().empty()) << "keys reached the composer";
    // Two levels of optional: the outer one tells whether a reply came at all, the inner one
    // whether it holds an answer. Declining is a reply with nothing in it, so even Esc and Ctrl+C
    // must pass the assertion below.
    auto got = answers->try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.answered);
    if (c.answered) {
      ASSERT_TRUE((*got)->answers.contains("q1"));
      // The answer is a list of strings, so they are joined and searched; the test does not depend
      // on which entry holds the note or on text around it.
      auto joined = std::string();
      for (const auto& a : (*got)->answers.at("q1").answers) joined += a;
      EXPECT_NE(joined.find(c.note), std::string::npos) << joined;
    }
    EXPECT_EQ(cancel.is_cancelled(), c.cancelled);
    // Stopping the turn marks the steering message too; the two flags must agree in each case.
    EXPECT_EQ(app->live_turn().steering()->interrupted, c.cancelled);
  }
}

// A paste far longer than a note fills the note with its first characters, leaves the question
// open and reaches nothing else; Enter then answers with what the note kept.
TEST_F(TurnKeysTest, AHugePasteIntoAQuestionKeepsTheNotesLimit) {
  ask(one_question());
  std::string text = "note ";
  // Grows the paste past 1 MiB (1 << 20 = 1048576 bytes), with a carriage return, an escape
  // sequence and a NUL in every round.
  while (text.size() < (1u << 20)) {
    text += "pasted line\r\x1b[2J";
    // Appended as a single char, because a C string literal would end at the NUL.
    text += '\0';
  }
  auto out = route_streaming_event(app->turn_parts(), input::Event{input::Paste{text}}, cancel, 0);
  EXPECT_EQ(out.kind, StreamingKind::Handled);
  ASSERT_TRUE(app->live_turn().request_user_input());
  const auto& overlay = app->live_turn().request_user_input()->overlay;
  EXPECT_TRUE(overlay.note_full());
  const std::string note = overlay.note(0);
  // size() counts bytes; the pasted text is plain ASCII, so here that equals the number of
  // characters.
  EXPECT_EQ(note.size(), dovek_tui::request_user_input::kMaxNoteChars);
  // Control characters are dropped one by one, not whole escape sequences: "note pasted
  // line\r\x1b[2J" loses \r and \x1b and keeps the printable "[2J".
  EXPECT_TRUE(note.starts_with("note pasted line[2J"));
  EXPECT_EQ(note.find_first_of("\r\x1b"), std::string::npos);
  EXPECT_TRUE(app->input_area().composer().buffer().empty());
  EXPECT_FALSE(cancel.is_cancelled());
  (void)route_streaming_event(app->turn_parts(), key(input::KeyCode::Enter), cancel, 0);
  auto got = answers->try_receive();
  ASSERT_TRUE(got && got->has_value());
  const auto& answered = (*got)->answers.at("q1").answers;
  ASSERT_FALSE(answered.empty());
  // The first 40 characters are enough to show that the answer carries the note.
  EXPECT_NE(answered.back().find(note.substr(0, 40)), std::string::npos) << answered.back();
}

// A paste during a turn goes where it goes between turns: into the open picker's filter or the
// rename field, nowhere for another picker, and into the composer only when no picker is open.
TEST_F(TurnKeysTest, APasteGoesToTheOpenPickerNotTheComposerBehindIt) {
  // Every paste must come back as Handled, including one that no picker uses, so each step below
  // only has to check where the text went.
  auto paste = [&](std::string text) {
    auto out = route_streaming_event(app->turn_parts(), input::Event{input::Paste{std::move(text)}}, cancel, 0);
    EXPECT_EQ(out.kind, StreamingKind::Handled);
  };
  app->overlays().open_dialog(dovek_tui::model_picker::ModelPicker::ready(
      {{"plain", "velmora", "Plain", "", {}, std::nullopt}, {"deep", "acme", "Deep", "", {}, std::nullopt}}, ""));
  paste("dee");
  ASSERT_TRUE(app->overlays().dialog_as<dovek_tui::model_picker::ModelPicker>());
  EXPECT_EQ(app->overlays().dialog_as<dovek_tui::model_picker::ModelPicker>()->query(), "dee");
  EXPECT_EQ(app->input_area().composer().buffer(), "");

  app->overlays().open_dialog(rename::rename_dialog::RenameDialog("s1", ""));
  // An error left from an earlier attempt, set by hand so that the check below can see the paste
  // clear it.
  app->overlays().dialog_as<rename::rename_dialog::RenameDialog>()->error = "old";
  paste("a\r\nb");
  auto* rename = app->overlays().dialog_as<rename::rename_dialog::RenameDialog>();
  ASSERT_TRUE(rename);
  // The pair \r\n becomes one space, not two, so the title stays on one line.
  EXPECT_EQ(rename->composer.buffer(), "a b");
  EXPECT_FALSE(rename->error);
  EXPECT_EQ(app->input_area().composer().buffer(), "");

  // This picker takes no pasted text; the paste must vanish and not fall through to the composer.
  app->overlays().open_dialog(dovek_tui::skills_picker::SkillsPicker({{"alpha", "", "", ""}, {"beta", "", "", ""}}));
  paste("ignored");
  EXPECT_EQ(app->input_area().composer().buffer(), "");

  // With the dialog closed the same call reaches the composer, which shows that the empty buffers
  // above were due to the open dialogs.
  app->overlays().close_dialog();
  paste("for the composer");
  EXPECT_EQ(app->input_area().composer().buffer(), "for the composer");
}

// Ctrl+C during a turn empties the composer and offers "ctrl-_ undo cleared input": the undo key
// brings the text back.
TEST_F(TurnKeysTest, CtrlCDuringATurnClearsTheComposerUndoably) {
  auto& composer = app->input_area().composer();
  composer.insert_at_cursor("half a thought");
  // Ctrl+7 serves as the undo key because terminals traditionally send the same byte, 0x1F, for
  // Ctrl+7 and Ctrl+_. Undo restores the text only: the turn stays cancelled.
  for (const auto& k :
       {key(input::KeyCode::Char, U'c', input::mods::kCtrl), key(input::KeyCode::Char, U'7', input::mods::kCtrl)})
    (void)route_streaming_event(app->turn_parts(), input::Event{k}, cancel, 0);
  EXPECT_TRUE(cancel.is_cancelled());
  EXPECT_EQ(composer.buffer(), "half a thought");
}

// Calls the tick directly with questions opened in the past, so no case has to wait. With a window
// of 60000 ms, a question opened 61 s ago is answered and one opened 10 s ago stays open; a key
// press holds off the automatic answer even after 61 s.
TEST_F(TurnKeysTest, TheTickResolvesAnUnansweredQuestionAndDropsAWithdrawnOne) {
  using namespace std::chrono_literals;
  // Taken once, so every case counts its age back from the same moment.
  const auto now = dovek_tui::request_user_input::MonoClock::now();
  struct Case {
    const char* name;
    std::optional<uint64_t> auto_ms;
    dovek_tui::request_user_input::MonoClock::duration opened_ago;
    bool touched;
    bool withdrawn;
    bool open_after;
    bool auto_answered;
  };
  const Case cases[] = {
      {"window passed", 60000, 61s, false, false, false, true},
      {"window running", 60000, 10s, false, false, true, false},
      {"a key was pressed", 60000, 61s, true, false, true, false},
      {"no window", std::nullopt, 3600s, false, false, true, false},
      {"withdrawn", std::nullopt, 0s, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ask(one_question(c.auto_ms), now - c.opened_ago);
    // Goes straight to the overlay: what counts is that the question was touched, not how the key
    // was routed.
    if (c.touched) (void)app->live_turn().request_user_input()->overlay.handle_key(key(input::KeyCode::Down));
    // With the receiver destroyed nobody waits for the answer, and the tick must drop the
    // question.
    if (c.withdrawn) answers.reset();
    app->live_turn().on_streaming_tick();
    EXPECT_EQ((app->live_turn().request_user_input() != nullptr), c.open_after);
    // The withdrawn case has no receiver left to read.
    if (answers) {
      auto got = answers->try_receive();
      EXPECT_EQ(got.has_value(), c.auto_answered);
      if (got) {
        ASSERT_TRUE(*got);
        ASSERT_TRUE((*got)->answers.contains("q1"));
        // The automatic answer is exactly one entry, the marker AUTO_RESOLVED, so it can be told
        // from typed text.
        EXPECT_EQ((*got)->answers.at("q1").answers,
                  std::vector<std::string>{std::string(dovek_tui::display::user_input::AUTO_RESOLVED)});
      }
    }
    (void)app->live_turn().take_request_user_input();
  }
}

// A choice ends in one of three ways: handled on the spot with a notice, handed back to the caller
// through the outcome's kind, or put in the queue. The same action is tried in mode 0 and in mode
// 1 where the two differ.
TEST_F(TurnKeysTest, DialogChoicesDuringATurnWaitOrAreRefused) {
  struct Case {
    const char* name;
    dialogs::DialogAction action;
    int mode;
    bool queued;
    bool dialog_closed;
    StreamingKind outcome = StreamingKind::Handled;
  };
  const Case cases[] = {
      {"fork", {fork::Fork{}}, 0, false, false},
      {"mcp change", {dialogs::dialog_action::Mcp{}}, 0, false, true},
      {"mcp change elsewhere", {dialogs::dialog_action::Mcp{}}, 1, true, false},
      // A preference is applied at once; elsewhere it waits.
      {"appearance", {dialogs::dialog_action::Appearance{}}, 0, false, false, StreamingKind::ApplyPickerOutcome},
      {"syntax theme",
       {dialogs::dialog_action::SyntaxTheme{"base16"}},
       0,
       false,
       false,
       StreamingKind::ApplyPickerOutcome},
      {"status line", {dialogs::dialog_action::SaveStatusLine{}}, 0, false, false, StreamingKind::ApplyPickerOutcome},
      {"appearance elsewhere", {dialogs::dialog_action::Appearance{}}, 1, true, false},
      {"new title",
       {dialogs::dialog_action::Rename{"Lights", "s1"}},
       0,
       false,
       false,
       StreamingKind::RenameDialogResult},
      {"new title elsewhere", {dialogs::dialog_action::Rename{"Lights", "s1"}}, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->input_area().queue().clear();
    // Opened anew for every case, since a case may close it; only the MCP change in mode 0 should.
    app->overlays().open_dialog(dovek_tui::mcp_dialog::McpDialogState(dovek_tui::mcp_dialog::McpDialogSnapshot{}));
    auto out = dialog_choice_during_turn(app->overlays(), app->input_area(), *app, c.action, c.mode);
    EXPECT_EQ(out.kind, c.outcome);
    if (out.rename) {
      EXPECT_EQ(out.rename->title, "Lights");
    }
    EXPECT_EQ(out.picker.has_value(), c.outcome == StreamingKind::ApplyPickerOutcome);
    EXPECT_EQ(app->input_area().queue().size(), c.queued ? 1u : 0u);
    EXPECT_EQ(!app->overlays().dialog(), c.dialog_closed);
    // What is refused says why.
    auto notice = app->events_rx.try_recv();
    // A notice is expected only for a choice neither queued nor handed back. The fork and the MCP
    // change in mode 0 post one; the appearance choice returns ApplyPickerOutcome and posts none.
    EXPECT_EQ(notice.has_value(), !c.queued && c.outcome == StreamingKind::Handled);
  }
}

TEST_F(TurnKeysTest, TheSlashPopupDuringATurn) {
  auto route = [&](input::Key k) { return route_streaming_event(app->turn_parts(), input::Event{k}, cancel, 0); };
  auto type = [&](std::string_view text) {
    // The cast to unsigned char keeps a byte above 127 from becoming negative before it widens to
    // char32_t.
    for (char c : text)
      EXPECT_EQ(route(key(input::KeyCode::Char, static_cast<unsigned char>(c))).kind, StreamingKind::Handled);
  };
  // Typing a command opens the popup; Enter in it runs the command beside the turn.
  type("/ps");
  ASSERT_TRUE(app->input_area().popups().slash_popup);
  EXPECT_EQ(route(key(input::KeyCode::Enter)).kind, StreamingKind::ListBackgroundProcesses);
  // Esc closes the popup first and interrupts only the second time.
  app->input_area().composer().clear();
  type("/");
  ASSERT_TRUE(app->input_area().popups().slash_popup);
  (void)route(key(input::KeyCode::Esc));
  EXPECT_FALSE(app->input_area().popups().slash_popup);
  EXPECT_FALSE(cancel.is_cancelled());
  (void)route(key(input::KeyCode::Esc));
  EXPECT_TRUE(cancel.is_cancelled());
  // One Enter on a name that no command has tells so and clears the composer.
  cancel.reset();
  app->input_area().composer().clear();
  // Drains earlier events, so that the one read at the end can only come from the unknown name.
  while (app->events_rx.try_recv()) {
  }
  type("/zzz");
  EXPECT_EQ(route(key(input::KeyCode::Enter)).kind, StreamingKind::Handled);
  EXPECT_TRUE(app->input_area().composer().buffer().empty()) << app->input_area().composer().buffer();
  EXPECT_TRUE(app->events_rx.try_recv().has_value()) << "the unknown name is told";
}

// The prompt takes the key before the turn does: Enter and Esc only answer it, while Ctrl+C
// declines and also cancels the turn. The two Ctrl+C cases differ only in the queue, which is
// paused when a message waits in it and left alone when it is empty.
TEST_F(TurnKeysTest, TheApprovalPromptTakesKeysDuringATurnAndCtrlCAlsoStopsIt) {
  using dovek_tui::approval::overlay::PromptChoice;
  dovek_protocol::v1::ApprovalRequest req;
  req.set_external_command().command = "rm -rf build";
  struct Case {
    const char* name;
    input::Key key;
    bool queued;
    // Compared with try_receive() directly, so a missing reply would fail as well as a wrong one.
    std::optional<PromptChoice> answer;
    bool cancelled;
    bool paused;
  };
  const Case cases[] = {
      {"enter accepts", key(input::KeyCode::Enter), true, PromptChoice::Accept, false, false},
      {"esc declines, the turn goes on", key(input::KeyCode::Esc), true, PromptChoice::Decline, false, false},
      {"ctrl-c, a queue waiting", key(input::KeyCode::Char, U'c', input::mods::kCtrl), true, PromptChoice::Decline,
       true, true},
      {"ctrl-c, nothing queued", key(input::KeyCode::Char, U'c', input::mods::kCtrl), false, PromptChoice::Decline,
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cancel.reset();
    app->input_area().queue().clear();
    // A Ctrl+C case can leave the queue paused, and emptying it is not relied on to lift that.
    app->input_area().set_queue_paused(false);
    if (c.queued) app->input_area().queue().push_back(composer::queue::queued::Prompt{{"next", {}}});
    auto [tx, rx] = dovek_async::reply_channel<PromptChoice>();
    app->live_turn().install_approval_overlay(
        event::Approval{"a1", std::make_shared<const dovek_protocol::v1::ApprovalRequest>(req),
                        std::make_shared<decltype(tx)>(std::move(tx))},
        58);
    EXPECT_EQ(route_streaming_event(app->turn_parts(), input::Event{c.key}, cancel, 0).kind, StreamingKind::Handled);
    EXPECT_FALSE(app->live_turn().approval());
    EXPECT_EQ(rx.try_receive(), c.answer);
    EXPECT_EQ(cancel.is_cancelled(), c.cancelled);
    EXPECT_EQ(app->input_area().queue().paused, c.paused);
  }
}

}  // namespace
}  // namespace dovek_chat::app::turn::turn_host
