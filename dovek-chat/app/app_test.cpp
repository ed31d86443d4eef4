/*
 * Drives an App without a real screen, by keys and events, and checks what comes of them in the
 * composer, the queue, the transcript and the status record. The fixture gives the App a small
 * runtime, an event channel and a fixed-size terminal that writes to /dev/null. Keys go through
 * the idle handler, whose returned outcome says what the caller is to do; events go through the
 * turn, idle or agent handlers, which commit lines to the transcript. Tests read those lines back
 * as plain text. A test that starts a turn ends it with finalize, or stops the working indicator
 * itself.
 */
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/hosting/null_output_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "async/runtime.h"
#include "dovek-chat/app/composer/backtrack.h"
#include "dovek-chat/app/turn/approval_host.h"
#include "dovek-chat/app/turn/turn_host.h"
#include "dovek-chat/session/replay/image_link.h"
#include "dovek-chat/session/replay/server.h"
#include "dovek-chat/session/replay/transcript.h"
#include "dovek-chat/session/turn_event.h"
#include "dovek-client/cancel.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/history_file.h"
#include "dovek-tui/status/snapshot.h"
#include "dovek-tui/wire_events_testing.h"
#include "formats/json_value.h"
#include "testing/temp_home.h"

namespace dovek_chat::app {
namespace {

namespace input = dovek_tui::custom_terminal::input;
namespace v1 = dovek_protocol::v1;
using input::Key;
using input::KeyCode;

Key ch(char32_t c, uint8_t m = 0) { return Key{.code = KeyCode::Char, .ch = c, .number = 0, .modifiers = m}; }
Key code(KeyCode c, uint8_t m = 0) { return Key{.code = c, .ch = 0, .number = 0, .modifiers = m}; }
constexpr uint8_t kCtrl = input::mods::kCtrl;

using dovek_tui::wire_events_testing::wire_event;
using hosting::testing_host::text_of;

// Owns the descriptor and closes it on destruction. The terminal is handed the bare number, so an
// Fd has to outlive the terminal built on it.
struct Fd {
  int fd;
  explicit Fd(const char* path) : fd(::open(path, O_WRONLY)) {}
  ~Fd() { ::close(fd); }
};

// The order of the members matters. They are destroyed in reverse, so the App goes before the
// terminal, the terminal before the descriptor it writes to, and the runtime, whose executor the
// App uses, goes last.
struct AppTest : ::testing::Test {
  dovek_async::Runtime rt{1, 1};
  Fd null_fd{"/dev/null"};
  Terminal term = Terminal::fixed(null_fd.fd, {.width = 60, .height = 20});
  std::unique_ptr<App> app;

  AppTest() {
    // Both channel ends move into the App; a test that wants to queue an event sends it through
    // app->events_tx.
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
  }
  ~AppTest() override { app.reset(); }
  // The outcome is handed back, not acted on: after a Quit or a Submit the App is still there and
  // takes the next key.
  IdleOutcome key(Key k) { return app->handle_idle_terminal_event(input::Event{k}); }
  // Sends one key per byte, which suits ASCII; a character of several bytes would arrive as
  // several keys. The cast to unsigned char keeps a byte above 127 from turning negative on its
  // way to char32_t.
  void type(std::string_view s) {
    for (char c : s) (void)key(ch(static_cast<unsigned char>(c)));
  }
  // A copy of the committed text with its styles left out. It does not follow later commits, so
  // tests call it again after each step.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : app->conversation().transcript().lines) out.push_back(text_of(l));
    return out;
  }
  // Wraps the event as the App's channel carries it, under a fixed turn id and behind a shared
  // const pointer. Unlike route, it is for handle_turn_app_event, which also commits to the
  // transcript.
  event::AppEvent turn_event(v1::TurnEvent e) {
    return event::TurnEvent{"t1", std::make_shared<const v1::TurnEvent>(std::move(e))};
  }  // A model event routed as the running turn routes it, leaving its commits out.
  void route(const v1::TurnEvent& e) {
    (void)app->live_turn().route_model_event(e, app->status(), app->conversation(), app->voice());
  }
};

// One App serves the whole table, so Enter must also empty the composer; text left behind would
// show up in front of the next case's submission.
TEST_F(AppTest, SubmissionsByTheirFirstCharacter) {
  struct Case {
    std::string typed;
    std::string shell;  // expected shell command; empty: not a shell command
    bool slash = false;
  };
  // The space after the exclamation mark is dropped, so the second and third entries give the same
  // command. An unknown slash command is not a Slash outcome: it is submitted as ordinary text,
  // slash included.
  const Case cases[] = {{"!", ""},           {"! ls", "ls"},       {"!ls", "ls"},
                        {"/quit", "", true}, {"/nosuch word", ""}, {"hi", ""}};
  for (const auto& c : cases) {
    type(c.typed);
    auto out = key(code(KeyCode::Enter));
    // The typed text chooses this branch, not the expected command: a lone "!" is still a Shell
    // outcome, with an empty command.
    if (c.typed.starts_with("!")) {
      ASSERT_TRUE(std::holds_alternative<idle::Shell>(out)) << c.typed;
      EXPECT_EQ(std::get<idle::Shell>(out).command, c.shell);
    } else if (c.slash) {
      ASSERT_TRUE(std::holds_alternative<idle::Slash>(out)) << c.typed;
    } else {
      ASSERT_TRUE(std::holds_alternative<idle::Submit>(out)) << c.typed;
      EXPECT_EQ(std::get<idle::Submit>(out).submission.text, c.typed);
    }
  }
}

// Ctrl-D with a draft present does nothing, and Ctrl-C then empties the composer instead of
// quitting. With the composer empty, either key quits. The two last checks can follow each other
// because Quit is merely returned.
TEST_F(AppTest, CtrlCDiscardsThenQuitsAndCtrlDQuitsOnlyWhenEmpty) {
  type("draft");
  EXPECT_TRUE(std::holds_alternative<idle::Continue>(key(ch(U'd', kCtrl))));
  EXPECT_TRUE(std::holds_alternative<idle::Continue>(key(ch(U'c', kCtrl))));
  EXPECT_EQ(app->input_area().composer().buffer(), "");
  EXPECT_EQ(app->hints().shown(), 2);  // the undo hint
  EXPECT_TRUE(std::holds_alternative<idle::Quit>(key(ch(U'c', kCtrl))));
  EXPECT_TRUE(std::holds_alternative<idle::Quit>(key(ch(U'd', kCtrl))));
}

TEST_F(AppTest, CtrlLIsForTheHostOnlyWithNoPopupOpen) {
  // The empty entry stands first because it types nothing and so gives the popups no chance to
  // sync; after "/mo" it could meet a popup still open.
  const struct {
    const char* typed;
    bool host;
  } cases[] = {{"", true}, {"plain", true}, {"/mo", false}, {"see @ma", false}};
  for (const auto& c : cases) {
    // Typing syncs the popups with the new text.
    app->input_area().composer().set_buffer("");
    type(c.typed);
    EXPECT_EQ(std::holds_alternative<idle::CtrlL>(key(ch(U'l', kCtrl))), c.host) << c.typed;
    // Holds in both kinds of case: whether the key goes to the host or stays with an open popup,
    // the typed text is unchanged.
    EXPECT_EQ(app->input_area().composer().buffer(), c.typed);
  }
}

// Shift-Tab cycles the plan mode only with no popup open; an open popup leaves it to the
// composer, which does nothing with it, and stays open over the same text.
TEST_F(AppTest, ShiftTabCyclesThePlanModeOnlyWithNoPopupOpen) {
  // "see /" cycles although it holds a slash, since a slash after other text opens no popup. A
  // bare "@" is enough to open the mention popup, with no name typed yet.
  const struct {
    const char* typed;
    bool cycles;
  } cases[] = {{"", true}, {"plain", true}, {"/mo", false}, {"see /", true}, {"see @ma", false}, {"@", false}};
  for (const auto& c : cases) {
    app->input_area().composer().set_buffer("");
    type(c.typed);
    // The popup state is noted before the keys are sent, so the checks below compare with what
    // typing produced and need no expected value in the table.
    const bool slash = app->input_area().popups().slash_popup.has_value();
    const bool mention = app->input_area().popups().mention_popup.has_value();
    // The key is tried with the Shift bit and without it, and both must act alike. The second
    // press also meets whatever the first one left, so a popup closed by the first would show up
    // here.
    for (auto back_tab : {code(KeyCode::BackTab, input::mods::kShift), code(KeyCode::BackTab)}) {
      EXPECT_EQ(std::holds_alternative<idle::CyclePlanMode>(key(back_tab)), c.cycles) << c.typed;
      EXPECT_EQ(app->input_area().composer().buffer(), c.typed);
      EXPECT_EQ(app->input_area().popups().slash_popup.has_value(), slash) << c.typed;
      EXPECT_EQ(app->input_area().popups().mention_popup.has_value(), mention) << c.typed;
    }
  }
}

// The first Esc keeps the text and shows hint 1; the second clears it and shows hint 2. The
// presses follow each other at once, so they fall within the time allowed.
TEST_F(AppTest, DoubleEscClearsTextWithinTheWindow) {
  type("draft");
  (void)key(code(KeyCode::Esc));
  EXPECT_EQ(app->hints().shown(), 1);
  EXPECT_EQ(app->input_area().composer().buffer(), "draft");
  (void)key(code(KeyCode::Esc));
  EXPECT_EQ(app->input_area().composer().buffer(), "");
  EXPECT_EQ(app->hints().shown(), 2);
  // A key between the presses disarms the first.
  type("again");
  (void)key(code(KeyCode::Esc));
  // Without this key the next Esc would be the second press and clear the text. With it that Esc
  // counts as a first press again, and "againx" stays.
  type("x");
  (void)key(code(KeyCode::Esc));
  EXPECT_EQ(app->input_area().composer().buffer(), "againx");
}

// A shell line abandoned with Esc is kept in the history file for later runs, as a sent one is;
// other text cleared with Esc is not.
TEST(AppHistory, AnAbandonedShellLineIsWrittenToTheHistoryFile) {
  // This test builds its own App, as the fixture's has no history path. The file lies in a
  // temporary directory, declared first so that it outlives the App.
  dovek_testing::TempDir dir;
  const auto file = dir.path() / "history.jsonl";
  dovek_async::Runtime rt{1, 1};
  auto [tx, rx] = event::channel();
  App app(App::Init{.history_path = file, .animate = false}, rt.executor(), std::move(tx), std::move(rx));
  auto key = [&](Key k) { return app.handle_idle_terminal_event(input::Event{k}); };
  // One Esc is enough to clear a shell line, whereas the plain draft below takes two.
  for (char c : std::string("!ls -la")) (void)key(ch(static_cast<unsigned char>(c)));
  (void)key(code(KeyCode::Esc));
  EXPECT_EQ(app.input_area().composer().buffer(), "");
  for (char c : std::string("draft")) (void)key(ch(static_cast<unsigned char>(c)));
  (void)key(code(KeyCode::Esc));
  (void)key(code(KeyCode::Esc));
  EXPECT_EQ(app.input_area().composer().buffer(), "");
  // Read while the App is still alive, so the line must be on disk by the time the key returns and
  // not just when the App is destroyed. Comparing the whole list also shows that the draft was not
  // written.
  EXPECT_EQ(dovek_tui::history_file::load(file), std::vector<std::string>{"!ls -la"});
}

TEST_F(AppTest, DoubleEscOnAnEmptyComposerOffersEarlierMessages) {
  // Each entry is the text, the message id, and the first and past-the-end transcript lines. The
  // picker lists them in this order and starts on the last, the newest.
  app->conversation().set_earlier_messages({{"first", "a", 0, 1}, {"two\nlines\nhere", "b", 1, 4}});
  (void)key(code(KeyCode::Esc));
  (void)key(code(KeyCode::Esc));
  ASSERT_TRUE(app->overlays().dialog());
  auto* picker = app->overlays().dialog_as<dialogs::dialog::EarlierMessagePicker>();
  ASSERT_TRUE(picker);
  ASSERT_EQ(picker->view.items.size(), 2u);
  EXPECT_EQ(picker->view.items[1].label, "two ↵ lines ↵ here");
  {
    // Line breaks become " ↵ ", with CR LF taken as one break and a break at the very end dropped.
    // An empty line in the middle keeps its place, hence the two spaces between the arrows in the
    // second row. A CR with no LF after it is no break and stays as it is.
    const std::pair<const char*, const char*> rows[] = {
        {"two\r\nlines\n", "two ↵ lines"},
        {"a\n\nb", "a ↵  ↵ b"},
        {"\n", ""},
        {"x\r", "x\r"},
    };
    for (auto [text, want] : rows)
      EXPECT_EQ(composer::backtrack::earlier_messages_menu({{text, "c", 0, 1}}).items[0].label, want) << text;
  }
  EXPECT_EQ(picker->view.selected, 1u);
  // Kept in a variable because chosen points into it. Enter returns the chosen message to the
  // caller and closes the dialog in the same step.
  auto out = key(code(KeyCode::Enter));
  ASSERT_TRUE(std::holds_alternative<idle::Dialog>(out));
  auto* chosen = std::get_if<dialogs::dialog_action::EditEarlierMessage>(&std::get<idle::Dialog>(out).action.kind);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->message.id, "b");
  EXPECT_FALSE(app->overlays().dialog());
  // With something queued the double press does nothing.
  app->input_area().queue().push_back(turn::queue::queued::Prompt{{"q", {}}});
  (void)key(code(KeyCode::Esc));
  (void)key(code(KeyCode::Esc));
  EXPECT_FALSE(app->overlays().dialog());
}

// The question mark on an empty composer opens the help and is not typed. The key after it is used
// up by closing the help: shown() goes from 0 to 3, and the "a" never reaches the composer.
TEST_F(AppTest, HelpToggleSwallowsTheNextKey) {
  (void)key(ch(U'?'));
  EXPECT_EQ(app->hints().shown(), 0);
  (void)key(ch(U'a'));
  EXPECT_EQ(app->hints().shown(), 3);
  EXPECT_EQ(app->input_area().composer().buffer(), "");
}

TEST_F(AppTest, UpTakesTheNewestQueuedInputBack) {
  app->input_area().queue().push_back(turn::queue::queued::Prompt{{"one", {}}});
  app->input_area().queue().push_back(turn::queue::queued::Prompt{{"two", {}}});
  // The newest entry is a picker, not text, so Up passes over it and takes "two". What stays
  // queued is "one" and the picker.
  app->input_area().queue().push_back(turn::queue::queued::Dialog{{turn::queue::PickerKind::Fork}});
  (void)key(code(KeyCode::Up));
  EXPECT_EQ(app->input_area().composer().buffer(), "two");
  EXPECT_EQ(app->input_area().queue().size(), 2u);
}

// Between turns Up brings back only a queued prompt; the queued commands stay to run.
TEST_F(AppTest, UpBetweenTurnsLeavesQueuedCommandsQueued) {
  auto& queue = app->input_area().queue();
  // The prompt is the oldest entry, with two commands queued after it. Up has to look past both to
  // find it, and must leave them in their order and the queue paused.
  queue.push_back(turn::queue::queued::Prompt{{"one", {}}});
  queue.push_back(turn::queue::queued::Shell{"ls", "!ls"});
  queue.push_back(turn::queue::queued::Slash{
      "/model m", dovek_tui::slash::SlashCommand{dovek_tui::slash::SlashCommand::Kind::Model, "m"}});
  queue.paused = true;
  (void)key(code(KeyCode::Up));
  EXPECT_EQ(app->input_area().composer().buffer(), "one");
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(turn::queue::label(queue.items()[0]), "ls");
  EXPECT_EQ(turn::queue::label(queue.items()[1]), "/model m");
  EXPECT_TRUE(queue.paused);
  // With no prompt left the key is the composer's: the commands are not taken back.
  app->input_area().composer().clear();
  (void)key(code(KeyCode::Up));
  EXPECT_EQ(queue.size(), 2u);
  // The buffer is not pinned to one value, because the key now belongs to the composer. What
  // matters is that neither queued command was put there.
  EXPECT_NE(app->input_area().composer().buffer(), "!ls");
  EXPECT_NE(app->input_area().composer().buffer(), "/model m");
}

TEST_F(AppTest, TurnEndsWithItsClosingLine) {
  app->start_turn();
  // "wor" has no line end yet, so it is the unfinished tail of the stream. Finding it in the
  // transcript later shows that finalize commits the tail too.
  ASSERT_TRUE(app->handle_turn_app_event(turn_event(wire_event(v1::AssistantText{"Hello\nwor"})), term));
  auto done = app->turn_parts().ending.finalize(term, turn::TurnEnd{});
  ASSERT_TRUE(done);
  auto l = lines();
  ASSERT_FALSE(l.empty());
  // The time worked differs from run to run, so only the start and the end of the line are
  // compared.
  EXPECT_TRUE(l.back().starts_with("─ Worked for ")) << l.back();
  EXPECT_TRUE(l.back().ends_with(" ─"));
  EXPECT_FALSE(app->live_turn().working_indicator().running());
  std::string all;
  // Lines are joined with a bar between them, so a match cannot be made up of the end of one line
  // and the start of the next.
  for (const auto& s : l) all += s + "|";
  EXPECT_NE(all.find("Hello"), std::string::npos) << all;
  EXPECT_NE(all.find("wor"), std::string::npos) << all;
}

TEST_F(AppTest, CommandsThatWriteDuringATurnCommitTheStreamedTextFirst) {
  using K = dovek_tui::slash::SlashCommand::Kind;
  // flushes says whether the streamed text must be in the transcript before the command runs. Of
  // the commands listed, the two that open a picker, Model and Skills, leave it alone.
  struct Case {
    K command;
    bool flushes;
  };
  const Case cases[] = {{K::Ps, true},     {K::Stop, true},   {K::Changelog, true},
                        {K::Status, true}, {K::Model, false}, {K::Skills, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.command));
    // The same text is streamed in each round, so the transcript is emptied first; a copy left
    // from the round before would satisfy the search or count as a double.
    app->conversation().transcript() = {};
    app->start_turn();
    // No line end in the text, so nothing commits it on its own before the flush.
    ASSERT_TRUE(app->handle_turn_app_event(turn_event(wire_event(v1::AssistantText{"half a li"})), term));
    ASSERT_TRUE(turn::turn_host::flush_before_live_command(app->conversation(), *app, c.command, term));
    std::string all;
    for (const auto& l : lines()) all += l + "|";
    EXPECT_EQ(all.find("half a li") != std::string::npos, c.flushes) << all;
    ASSERT_TRUE(app->turn_parts().ending.finalize(term, turn::TurnEnd{}));
    // Whatever was not committed before comes with the turn's end, once.
    all.clear();
    for (const auto& l : lines()) all += l + "|";
    const auto at = all.find("half a li");
    ASSERT_NE(at, std::string::npos) << all;
    // Searches again from just past the first match: text that was flushed early must not be
    // committed a second time by finalize.
    EXPECT_EQ(all.find("half a li", at + 1), std::string::npos) << all;
  }
}

// A cancelled turn and a server error each end in a line of their own where "Worked for" would
// stand. Any other error is not turned into a result: finalize returns it, and the caller has to
// deal with it.
TEST_F(AppTest, CancelledAndFailedTurnsHaveNoWorkedForLine) {
  app->start_turn();
  ASSERT_TRUE(app->turn_parts().ending.finalize(term, turn::TurnEnd{.cancelled = true}));
  EXPECT_EQ(lines().back(), "• cancelled");
  app->start_turn();
  ASSERT_TRUE(app->turn_parts().ending.finalize(term, turn::TurnEnd{.server_error = "The model refused."}));
  EXPECT_EQ(lines().back(), "The model refused.");
  // The error line carries a foreground colour of its own; the text alone would not show that.
  EXPECT_TRUE(app->conversation().transcript().lines.back().style.fg.has_value());
  app->start_turn();
  auto other = app->turn_parts().ending.finalize(term, turn::TurnEnd{.other_error = "socket gone"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "socket gone");
}

TEST_F(AppTest, EventsQueuedAtTheEndAreAppliedBeforeTheClosingLine) {
  app->start_turn();
  (void)app->events_tx.send(turn_event(wire_event(v1::AssistantText{"late text\n"})));
  ASSERT_TRUE(app->turn_parts().ending.finalize(term, turn::TurnEnd{}));
  auto l = lines();
  ASSERT_GE(l.size(), 2u);
  bool seen = false;
  // Stops one short of the last line, so text found there would not count: it has to come before
  // the closing line. Writing the bound as i + 1 avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < l.size(); ++i) seen = seen || l[i].find("late text") != std::string::npos;
  EXPECT_TRUE(seen);
  EXPECT_TRUE(l.back().starts_with("─ Worked for "));
}

TEST_F(AppTest, WorkingIndicatorDetailFollowsTheEvents) {
  app->start_turn();
  // The size is rounded up to whole KB: 3 KB are 3072 bytes, so 3073 shows as 4 KB.
  route(wire_event(v1::ToolInputProgress{.call_id = "c1", .name = "apply_patch", .input_bytes = 3073, .preview = ""}));
  EXPECT_EQ(app->live_turn().working_indicator().detail(), "Preparing edit · 4 KB received");
  route(wire_event(v1::StreamRetry{2, 5}));
  EXPECT_EQ(app->live_turn().working_indicator().detail(), "Reconnecting... 2/5");
  // Text from the model means the stream is running again, so the "Reconnecting" detail goes away.
  route(wire_event(v1::AssistantText{"x"}));
  EXPECT_FALSE(app->live_turn().working_indicator().detail());
  // The bold heading arrives in two pieces. While its closing stars are missing the label stays
  // "Working"; once "**Planning**" is complete, its text becomes the label.
  route(wire_event(v1::ReasoningText{"**Plan"}));
  EXPECT_EQ(app->live_turn().working_indicator().label(), "Working");
  route(wire_event(v1::ReasoningText{"ning**"}));
  EXPECT_EQ(app->live_turn().working_indicator().label(), "Planning");
  // This turn is not finalized, so the indicator is stopped by hand before the App is torn down.
  app->live_turn().working_indicator().finish();
}

TEST_F(AppTest, TheStatusLineCountsTheSessionsUsageFromTheModelEvents) {
  using I = dovek_config::status_line::StatusLineItem;
  // Turns a record into the footer's text. The window size is filled in here, as no host was
  // started to look it up. The record is taken by value, so the App's own counts are not touched.
  // Items with nothing to show yield no entry.
  auto row = [&](dovek_tui::status_line::StatusLineState s) {
    s.session_model = dovek_tui::status_line::SessionModelRecord{.context_window = 200000};
    std::string out;
    for (const auto& item :
         dovek_tui::status_line::make_items({I::ContextUsed, I::ContextWindowSize, I::UsedTokens, I::TotalInputTokens,
                                             I::TotalOutputTokens, I::SessionCost, I::TaskProgress},
                                            false, s))
      out += (out.empty() ? "" : " | ") + item.text;
    return out;
  };
  EXPECT_EQ(row(app->status_line_state()), "200K window") << "nothing counted yet";
  app->start_turn();
  // The order is cost, prompt, completion, cached. Prompt tokens leave the cached ones out, which
  // is why the context is the sum of the two.
  auto usage = [](std::optional<int64_t> cost, int64_t prompt, int64_t completion, int64_t cached) {
    return wire_event(v1::Usage{.prompt_tokens = prompt,
                                .completion_tokens = completion,
                                .cache_creation_input_tokens = 0,
                                .cache_read_input_tokens = cached,
                                .cost_micros = cost,
                                .session_usage = std::nullopt});
  };
  // With no cost reported the cost item is left out. 100 of 200,000 tokens is 0.05%, shown as 0%,
  // and 100 in plus 20 out makes 120 used.
  route(usage(std::nullopt, 100, 20, 0));
  EXPECT_EQ(row(app->status_line_state()), "Context 0% used | 200K window | 120 used | 100 in | 20 out");
  // The context is the last request's; the totals add up; a cost starts the session's.
  route(usage(12345, 80000, 100, 20000));
  auto s = app->status_line_state();
  // 80,000 prompt tokens and 20,000 cached ones, from the last request alone. The inputs do add
  // up: 100 + 80,000 = 80,100.
  EXPECT_EQ(s.context_tokens, 100000u);
  EXPECT_EQ(s.input_tokens, 80100u);
  EXPECT_EQ(s.cached_input_tokens, 20000u);
  EXPECT_EQ(s.output_tokens, 120u);
  // Used leaves cached tokens out: 80,100 in + 120 out is 80,220, and the totals shown round to
  // 80.1K and, after the 20,000 cached tokens come off, to 60.2K. The context is 100,000 of
  // 200,000, or 50%. The cost of 12,345 millionths shows as $0.01.
  EXPECT_EQ(row(s), "Context 50% used | 200K window | 60.2K used | 80.1K in | 120 out | $0.01");
  // An estimate wins until the next report; the threshold becomes the limit below the window.
  route(wire_event(v1::SessionUsage{.auto_compact_threshold = 160000, .estimated_input_tokens = 40000}));
  // Both new values count here: the estimate of 40,000 over the threshold of 160,000 gives 25%.
  // Measured against the whole window it would be 20%. The totals are unchanged.
  EXPECT_EQ(row(app->status_line_state()),
            "Context (est.) 25% used | 200K window | 60.2K used | 80.1K in | 120 out | $0.01");
  v1::PlanUpdate plan;
  using v1::PlanStepStatus;
  // A pending step has no count of its own and shows just in the total of 3.
  plan.plan = {
      {"read", PlanStepStatus::Completed}, {"edit", PlanStepStatus::InProgress}, {"test", PlanStepStatus::Pending}};
  route(wire_event(plan));
  EXPECT_EQ(app->status_line_state().plan_progress,
            (dovek_tui::status_line::PlanProgress{.completed = 1, .in_progress = 1, .total = 3}));
  // Counts travel signed: two of the largest overflow the sum, a negative one counts as none.
  route(usage(1, INT64_MAX, 1, 0));
  // 80,100 plus twice INT64_MAX is past the largest unsigned value, so the sum stops there instead
  // of wrapping. A missing cost adds nothing.
  route(usage(std::nullopt, INT64_MAX, -5, -5));
  s = app->status_line_state();
  // The report of usage drops the earlier estimate, so the context is the measured figure again.
  EXPECT_EQ(s.estimated_context_tokens, std::nullopt);
  EXPECT_EQ(s.input_tokens, UINT64_MAX) << "sums saturate";
  EXPECT_EQ(s.output_tokens, 121u);
  EXPECT_EQ(s.cached_input_tokens, 20000u);
  EXPECT_EQ(s.context_tokens, static_cast<uint64_t>(INT64_MAX));
  // 12,345 from before plus 1 from the first of the two reports.
  EXPECT_EQ(s.session_cost, 12346u);
  app->live_turn().working_indicator().finish();
}

TEST_F(AppTest, SteeringReturnedWithADraftIsQueued) {
  // restore_into_composer asks for the text to go back into the composer if it is not used. With a
  // draft already there it would overwrite the draft, so the text goes to the queue instead.
  app->live_turn().start_steering(
      turn::SteeringInput{.id = "s1", .submission = {"steer", {}}, .restore_into_composer = true});
  type("draft");
  // The ids do not match, so the waiting input must stay as it was. Only the outcome for "s1"
  // settles it.
  ASSERT_TRUE(app->handle_turn_app_event(event::SteerOutcome{"other", false, false}, term));
  EXPECT_TRUE(app->live_turn().steering());  // another input's outcome
  ASSERT_TRUE(app->handle_turn_app_event(event::SteerOutcome{"s1", false, true}, term));
  EXPECT_FALSE(app->live_turn().steering());
  EXPECT_EQ(app->input_area().composer().buffer(), "draft");
  ASSERT_EQ(app->input_area().queue().size(), 1u);
  EXPECT_EQ(turn::queue::label(app->input_area().queue().items()[0]), "steer");
  // Paused, so the returned text waits in the queue and is not sent without the user.
  EXPECT_TRUE(app->input_area().queue().paused);
}

// A user message's anchor starts at its own shaded block, not at the empty line that parts the
// block from the one before it, so going back to it highlights the message alone.
TEST_F(AppTest, AMessagesAnchorStartsAtItsOwnBlock) {
  ASSERT_TRUE(app->commit_user_message({"first", {}}, "m1", term));
  ASSERT_TRUE(app->commit_user_message({"second", {}}, "m2", term));
  // The third message comes in by way of steering, so both ways of committing a message are held
  // to the same rule.
  app->live_turn().start_steering(turn::SteeringInput{.id = "s1", .submission = {"third", {}}});
  ASSERT_TRUE(app->handle_turn_app_event(event::SteerApplied{"s1"}, term));
  const auto& anchors = app->conversation().earlier_messages();
  const auto& committed = app->conversation().transcript().lines;
  ASSERT_EQ(anchors.size(), 3u);
  for (size_t i = 0; i < anchors.size(); ++i) {
    SCOPED_TRACE(anchors[i].text);
    ASSERT_LT(anchors[i].start, committed.size());
    // The separator is a line with no spans, so a start that fell on it would fail here.
    EXPECT_FALSE(committed[anchors[i].start].spans.empty());
    if (i > 0) {
      EXPECT_EQ(anchors[i].start, anchors[i - 1].end + 1);
    }
  }
}

// Until SteerApplied comes, the input is only waiting. The event takes it out of steering, commits
// it as a user message, and adds it to the messages that can be edited later.
TEST_F(AppTest, SteeringAppliedCommitsTheMessage) {
  app->live_turn().start_steering(turn::SteeringInput{.id = "s1", .submission = {"go left", {}}});
  ASSERT_TRUE(app->handle_turn_app_event(event::SteerApplied{"s1"}, term));
  EXPECT_FALSE(app->live_turn().steering());
  ASSERT_EQ(app->conversation().earlier_messages().size(), 1u);
  EXPECT_EQ(app->conversation().earlier_messages()[0].text, "go left");
  // The message is a shaded block with a blank shaded row below it.
  const auto shown = lines();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_NE(shown[shown.size() - 2].find("go left"), std::string::npos);
  EXPECT_EQ(shown.back(), " ");
}

// Both ends of one approval's reply channel. The test keeps rx to read the answer, while tx goes
// into the Approval event, which holds its sender through a shared pointer.
struct Answers {
  dovek_async::ReplyReceiver<dovek_tui::approval::overlay::PromptChoice> rx;
  std::shared_ptr<dovek_async::ReplySender<dovek_tui::approval::overlay::PromptChoice>> tx;
};
Answers approval_channel() {
  auto [tx, rx] = dovek_async::reply_channel<dovek_tui::approval::overlay::PromptChoice>();
  return {std::move(rx),
          std::make_shared<dovek_async::ReplySender<dovek_tui::approval::overlay::PromptChoice>>(std::move(tx))};
}

// The suggestion's keys, and a request after a turn, need an idle, empty composer.
TEST_F(AppTest, SuggestionKeysAreLiveOnlyWhileNothingWaits) {
  EXPECT_TRUE(app->suggestion_keys_live());
  // Each entry changes one thing and leaves the rest idle, so a failure names the condition that
  // no longer counts.
  const std::vector<std::pair<std::string, std::function<void(App&)>>> cases{
      {"text", [](App& a) { a.input_area().composer().insert_str("x"); }},
      {"turn", [](App& a) { a.live_turn().set_turn_running(true); }},
      {"queued",
       [](App& a) {
         a.input_area().queue().push_back(turn::queue::queued::Shell{"ls", "!ls"});
       }},
      {"steering", [](App& a) { a.live_turn().start_steering(turn::SteeringInput{.id = "s"}); }},
      {"unfocused", [](App& a) { a.screen().set_focused(false); }},
      {"help", [](App& a) { a.hints().show(drawing::FooterHints::kShortcutsHelp); }},
      {"side", [](App& a) { a.switching() = side::ConversationSwitch(/*side_conversation=*/true); }},
  };
  for (const auto& [name, set] : cases) {
    auto [tx, rx] = event::channel();
    // A fresh App for each entry, as the changes are not undone; with a shared one, the first
    // would keep the keys dead for the entries after it.
    App other(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
    set(other);
    EXPECT_FALSE(other.suggestion_keys_live()) << name;
  }
}

// Esc on the empty composer dismisses the follow-up suggestion, whether its request still runs or
// its text already stands in the composer as ghost text; the key does nothing else.
TEST_F(AppTest, EscDismissesTheFollowUpSuggestionRunningOrShown) {
  for (const std::optional<std::string>& text : {std::optional<std::string>(), std::optional<std::string>("run it")}) {
    SCOPED_TRACE(text.value_or("still asked for"));
    // Copies share one cancelled flag, so a cancel made through the copy inside the composer shows
    // on this one.
    dovek_client::cancel::Cancellation token;
    app->input_area().composer().set_pending_suggestion(
        {.session_id = "s",
         .turn_id = "t",
         .request_id = 1,
         .text = text,
         .token = {.cancel = [token] { token.cancel(); }, .is_cancelled = [token] { return token.is_cancelled(); }}});
    // Guards the second round: the first must have left the App idle, or the Esc below would be
    // testing something else.
    ASSERT_TRUE(app->suggestion_keys_live());
    EXPECT_TRUE(
        std::holds_alternative<idle::Continue>(key(Key{.code = KeyCode::Esc, .ch = 0, .number = 0, .modifiers = 0})));
    EXPECT_FALSE(app->input_area().composer().pending_suggestion());
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(app->input_area().composer().buffer(), "");
    // This Esc must not count as the first press of a double Esc, or one more press would open the
    // earlier messages.
    EXPECT_FALSE(app->hints().escape_arm());
  }
}

// Ctrl-/ switches to the side conversation only with nothing open over the composer: with the
// slash or mention popup open the key is not a switch.
TEST_F(AppTest, CtrlSlashSwitchesOnlyWithNoPopupOpen) {
  const Key ctrl_slash{.code = KeyCode::Char, .ch = U'/', .number = 0, .modifiers = input::mods::kCtrl};
  // One text for each popup: the first opens the slash popup, the second the mention popup.
  for (const char* typed : {"/", "see @"}) {
    SCOPED_TRACE(typed);
    app->input_area().composer().clear();
    type(typed);
    ASSERT_TRUE(app->input_area().popups().slash_popup || app->input_area().popups().mention_popup);
    (void)key(ctrl_slash);
    EXPECT_FALSE(app->switching().side_requested());
  }
  // The composer is emptied, then a letter is typed and deleted again, since it is an edit that
  // syncs the popups. The assertion makes sure that both are closed before the same key is tried
  // once more.
  app->input_area().composer().clear();
  (void)key(ch(U'x'));
  (void)key(code(KeyCode::Backspace));
  ASSERT_FALSE(app->input_area().popups().slash_popup || app->input_area().popups().mention_popup);
  (void)key(ctrl_slash);
  EXPECT_TRUE(app->switching().side_requested());
}

// A new id has the text form of a random UUID: 36 characters, with the version digit 4 at index
// 14, after 8 digits, a hyphen, 4 digits and another hyphen. While a message is being edited its
// old id is used instead.
TEST_F(AppTest, ASubmittedMessageKeepsTheIdOfTheMessageEdited) {
  const auto fresh = app->conversation().name_submitted_message();
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(fresh[14], '4');
  EXPECT_NE(fresh, app->conversation().name_submitted_message());
  app->conversation().add_earlier_message(dialogs::EarlierMessage{"one", "id-1", 0, 3});
  // The anchor is an index into the earlier messages, so 0 picks the one just added.
  app->conversation().set_edit_anchor(0);
  EXPECT_EQ(app->conversation().name_submitted_message(), "id-1");
  app->conversation().set_edit_anchor(5);  // past the messages: a new id
  EXPECT_EQ(app->conversation().name_submitted_message().size(), 36u);
}

TEST_F(AppTest, TheStageHintLastsUntilItsDeadline) {
  // A deadline already past is refused before anything is stored, hence no deadline at all
  // afterwards, as opposed to the one that has run out at the end of the test.
  app->show_stage_hint_until(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(app->hints().stage_deadline());
  app->show_stage_hint_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  EXPECT_TRUE(app->stage_hint_shown());
  // 150 ms is past the 100 ms deadline. The hint goes by the clock alone; no event is handled in
  // between to take it down.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(app->stage_hint_shown());
  EXPECT_TRUE(app->hints().stage_deadline());  // never cleared; it lies in the past
}

TEST_F(AppTest, ApprovalKeys) {
  dovek_protocol::v1::ApprovalRequest req;
  auto& cmd = req.set_external_command();
  cmd.command = "rm -rf build";
  struct Case {
    Key key;
    std::optional<dovek_tui::approval::overlay::PromptChoice> answer;
  };
  // Plain Esc declines and Enter accepts the choice first selected. Esc with Ctrl and the digit 0
  // answer nothing and leave the prompt open.
  const Case cases[] = {
      {code(KeyCode::Esc), dovek_tui::approval::overlay::PromptChoice::Decline},
      {code(KeyCode::Esc, kCtrl), std::nullopt},
      {ch(U'0'), std::nullopt},
      {code(KeyCode::Enter), dovek_tui::approval::overlay::PromptChoice::Accept},
  };
  for (const auto& c : cases) {
    // Within the loop this name hides the ch helper, which is why the keys are built in the table
    // beforehand. Each round has a channel of its own, as a reply can be sent once.
    auto ch = approval_channel();
    app->live_turn().install_approval_overlay(
        event::Approval{"a1", std::make_shared<const dovek_protocol::v1::ApprovalRequest>(req), ch.tx}, 58);
    (void)key(c.key);
    EXPECT_EQ((app->live_turn().approval() != nullptr), !c.answer);
    // With no answer given, try_receive returns empty at once, which matches the nullopt in the
    // table.
    EXPECT_EQ(ch.rx.try_receive(), c.answer);
    // Needed after the keys that leave the prompt up, so that the next round installs its own into
    // an empty place.
    app->live_turn().close_approval();
  }
  // Ctrl+C with no prompt still interrupts, and pauses the queue.
  dovek_client::cancel::Cancellation cancel;
  app->input_area().queue().push_back(turn::queue::queued::Prompt{{"q", {}}});
  // Calls the approval host directly with no approval open, so the key falls through to
  // interrupting the turn.
  turn::approval_host::key(app->live_turn(), app->input_area(), ch(U'c', kCtrl), &cancel);
  EXPECT_TRUE(cancel.is_cancelled());
  EXPECT_TRUE(app->input_area().queue().paused);
}

TEST_F(AppTest, BacktrackCutsToTheChosenMessage) {
  for (int i = 0; i < 6; ++i) app->conversation().transcript().lines.push_back(Line::raw("l" + std::to_string(i)));
  app->conversation().set_earlier_messages({{"m0", "a", 1, 2}, {"m1", "b", 3, 4}});
  app->conversation().pager_replacements().push({.lines = {Line::raw("abcd")}, .start = 0, .end = 1});
  app->conversation().pager_replacements().push({.lines = {Line::raw("ef")}, .start = 3, .end = 4});
  app->conversation().pager_replacements().push({.lines = {Line::raw("xyz")}, .start = 5, .end = 6});
  // With no message chosen nothing is cut: the copy has the six lines and both anchors.
  auto whole = composer::backtrack::truncate_in_memory(app->conversation(), std::nullopt);
  EXPECT_EQ(whole.lines.size(), 6u);
  EXPECT_EQ(whole.anchors.size(), 2u);
  auto snap = composer::backtrack::truncate_in_memory(app->conversation(), 1);
  EXPECT_EQ(snap.lines.size(), 3u);
  EXPECT_EQ(snap.anchors.size(), 1u);
  EXPECT_EQ(snap.replacements.entries().size(), 2u);
  EXPECT_EQ(snap.replacements.total_bytes(), 6u);
  EXPECT_EQ(app->conversation().transcript().lines.size(), 6u);  // the App is untouched
  auto first = composer::backtrack::truncate_in_memory(app->conversation(), 0);
  EXPECT_EQ(first.lines.size(), 1u);
  EXPECT_TRUE(first.anchors.empty());
}

// The cap is 50,000 lines. Reaching it changes nothing; one line more cuts the transcript down to
// 45,000, which leaves room before the next cut. Whatever refers to lines by index has to move
// with it.
TEST_F(AppTest, TheTranscriptIsCappedWithItsReplacementsAndAnchors) {
  for (size_t i = 0; i < 50'000; ++i) app->conversation().transcript().lines.push_back(Line::raw("l"));
  EXPECT_EQ(app->conversation().cap_transcript_after_commit(49'999, 50'000),
            (std::pair<size_t, size_t>{49'999, 50'000}));
  app->conversation().transcript().lines.push_back(Line::raw("last"));
  app->conversation().pager_replacements().push({.lines = {Line::raw("straddles")}, .start = 5'000, .end = 5'002});
  app->conversation().pager_replacements().push({.lines = {Line::raw("kept")}, .start = 6'000, .end = 6'001});
  app->conversation().set_earlier_messages(
      {{"gone", "a", 10, 5'001}, {"cut", "b", 4'000, 5'100}, {"late", "c", 7'000, 7'001}});
  app->conversation().set_edit_anchor(2);
  auto range = app->conversation().cap_transcript_after_commit(100, 50'001);
  // The range passed in is returned in the new numbering: 50,001 less the 5,001 lines dropped is
  // 45,000, and 100, which lay in the dropped part, becomes 0.
  EXPECT_EQ(range, (std::pair<size_t, size_t>{0, 45'000}));
  EXPECT_EQ(app->conversation().transcript().lines.size(), 45'000u);
  EXPECT_EQ(app->conversation().total_dropped(), 5'001u);
  ASSERT_EQ(app->conversation().pager_replacements().entries().size(), 1u);
  // 6,000 - 5,001 = 999. The byte total is that of "kept" alone, so the dropped entry's bytes were
  // taken off.
  EXPECT_EQ(app->conversation().pager_replacements().entries()[0].start, 999u);
  EXPECT_EQ(app->conversation().pager_replacements().total_bytes(), 4u);
  ASSERT_EQ(app->conversation().earlier_messages().size(), 2u);
  // An anchor cut through the middle survives, unlike a replacement: its start moves to 0 and its
  // end to 5,100 - 5,001 = 99. The one that ended at 5,001 lay wholly in the dropped part and is
  // gone.
  EXPECT_EQ(app->conversation().earlier_messages()[0].start, 0u);
  EXPECT_EQ(app->conversation().earlier_messages()[0].end, 99u);
  // The anchor still means the message "late", which moved from index 2 to 1 when the first
  // message was dropped.
  EXPECT_EQ(app->conversation().edit_anchor(), 1u);
}

// The mode can come from settings heard in an event or be set directly; the second call shows that
// the later one wins.
TEST_F(AppTest, SettingsHeardSetTheShownMode) {
  dovek_tui::display::settings::SessionSettings settings;
  settings.mode = dovek_protocol::v1::SessionMode::Plan;
  ASSERT_TRUE(app->handle_idle_app_event(
      event::SessionSettingsHeard{std::make_shared<const dovek_tui::display::settings::SessionSettings>(settings)},
      term));
  EXPECT_TRUE(app->status().plan_mode());
  EXPECT_TRUE(app->screen().view_restored());
  app->set_displayed_mode(dovek_protocol::v1::SessionMode::Default);
  EXPECT_FALSE(app->status().plan_mode());
}

// A snapshot in state 1 is recorded without a line, and the later one in state 3 writes that the
// agent completed. A message to the root agent is written as a heading, its lines and a closing
// note.
TEST_F(AppTest, AgentEvents) {
  namespace au = dovek_chat::app::event::agents_update;
  dovek_tui::display::agents::Snapshot snap{.id = "a1", .task_name = "scout", .state = 1, .sequence = 5};
  ASSERT_TRUE(app->apply_agent_event(au::Snapshot{snap}, term));
  EXPECT_TRUE(lines().empty());
  snap.state = 3;
  snap.sequence = 7;
  ASSERT_TRUE(app->apply_agent_event(au::Snapshot{snap}, term));
  EXPECT_EQ(lines().back(), "Agent scout completed");
  ASSERT_TRUE(app->apply_agent_event(au::Message{{"scout", "one\r\ntwo\nthree\r\n", 1}, 4}, term));
  auto l = lines();
  // Checked first, because the range below steps five lines back from the end.
  ASSERT_GE(l.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(l.end() - 5, l.end()),
            (std::vector<std::string>{"agent scout → /root", "one", "two", "three", "queued for the root agent"}));
  // The counter takes the number that came with the message, and Cleared sets it back to 0.
  EXPECT_EQ(app->status().agents().counter, 4u);
  ASSERT_TRUE(app->apply_agent_event(au::Cleared{}, term));
  EXPECT_EQ(app->status().agents().counter, 0u);
}

TEST_F(AppTest, RootAgentMessageBodies) {
  namespace au = dovek_chat::app::event::agents_update;
  // A first block, so that each block below comes after its separator line.
  ASSERT_TRUE(app->apply_agent_event(au::Message{{"scout", "first", 1}, 1}, term));
  // An empty text has no lines at all, while a lone line end is one empty line. The end of the
  // last line adds none, and a CR before it is not shown.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"a\r\n", {"a"}},
  };
  for (const auto& [text, body] : cases) {
    // The transcript grows from case to case, so the lines from this index on are the new block.
    const size_t before = lines().size();
    ASSERT_TRUE(app->apply_agent_event(au::Message{{"scout", text, 1}, 1}, term));
    auto l = lines();
    std::vector<std::string> want = {"", "agent scout → /root"};
    want.insert(want.end(), body.begin(), body.end());
    want.push_back("queued for the root agent");
    EXPECT_EQ(std::vector<std::string>(l.begin() + static_cast<ptrdiff_t>(before), l.end()), want) << text;
  }
}

TEST_F(AppTest, TheBannerFollowsTheSettingsHeardFromTheDaemon) {
  // The values the banner starts with. Both halves of the model pair must be replaced by what the
  // settings say.
  app->screen().set_banner(dovek_tui::startup_banner::StartupBanner{
      .version = "0.1.116", .model = std::pair("fake-model", "server default")});
  dovek_tui::display::settings::SessionSettings heard{.model = "m2",
                                                      .provider = "acme",
                                                      .effort = dovek_protocol::v1::Effort::Medium,
                                                      .mode = dovek_protocol::v1::SessionMode::Plan};
  heard.unattended = true;
  app->heard_session_settings(heard);
  ASSERT_TRUE(app->screen().banner()->model);
  EXPECT_EQ(app->screen().banner()->model->first, "acme/m2");
  // Compared with the formatter's own output, so the test holds to the effort being shown and not
  // to its wording.
  EXPECT_EQ(app->screen().banner()->model->second,
            dovek_tui::status::format_effort(dovek_protocol::v1::number(dovek_protocol::v1::Effort::Medium)));
  std::vector<std::string> rows;
  for (const auto& r : app->screen().banner()->rows) rows.push_back(r.label + "=" + r.value);
  EXPECT_EQ(rows, (std::vector<std::string>{"Approvals=UNATTENDED \u00b7 browser and computer", "Plan mode=on"}));
  heard.unattended = false;
  heard.mode = dovek_protocol::v1::SessionMode::Default;
  app->heard_session_settings(heard);
  // The rows are made anew from each set of settings, so the two from before vanish once neither
  // applies.
  EXPECT_TRUE(app->screen().banner()->rows.empty());
}

// The call counts as open and waited for between its start and its end. The end commits the cell
// to the transcript and stores the full output beside it for the pager.
TEST_F(AppTest, AFinishedToolCallIsCommittedAsItsCellWithItsWholeOutputForThePager) {
  app->start_turn();
  ASSERT_TRUE(
      app->handle_turn_app_event(turn_event(wire_event(v1::ToolCallStart{.call_id = "c1",
                                                                         .name = "shell",
                                                                         .arguments_json = R"({"command":"seq 40"})",
                                                                         .surface = v1::ToolSurface::None})),
                                 term));
  EXPECT_EQ(app->conversation().tail().open_tools().size(), 1u);
  EXPECT_EQ(app->live_turn().tools_waiting(), 1u);
  std::string out;
  // Forty lines are more than the cell shows, which is what makes the comparison of lengths at the
  // end meaningful.
  for (int i = 1; i <= 40; ++i) out += std::to_string(i) + "\n";
  ASSERT_TRUE(app->handle_turn_app_event(
      turn_event(wire_event(v1::ToolCallEnd{.call_id = "c1", .name = "shell", .success = true, .content = out})),
      term));
  EXPECT_TRUE(app->conversation().tail().open_tools().empty());
  EXPECT_EQ(app->live_turn().tools_waiting(), 0u);
  auto shown = lines();
  auto header = std::find(shown.begin(), shown.end(), "• Ran seq 40");
  ASSERT_NE(header, shown.end()) << ::testing::PrintToString(shown);
  // The cell is shortened; the pager's entry covers exactly its lines.
  ASSERT_EQ(app->conversation().pager_replacements().entries().size(), 1u);
  const auto& entry = app->conversation().pager_replacements().entries()[0];
  EXPECT_EQ(entry.start, static_cast<size_t>(header - shown.begin()));
  // The entry reaches to the end of the transcript, as the cell is the last thing committed. If
  // the range were off, the pager would replace too few lines or cut into others.
  EXPECT_EQ(entry.end, shown.size());
  EXPECT_GT(entry.lines.size(), entry.end - entry.start);
}

// A proposed plan is drawn as the cell a resumed session shows for it: its markdown rendered in
// the shaded block under the heading, not its raw lines.
TEST_F(AppTest, AProposedPlanLooksAsItDoesWhenTheSessionIsResumed) {
  const std::string plan = "  # My Plan\n\n1. First step\n2. Second step\n";
  app->start_turn();
  ASSERT_TRUE(app->handle_turn_app_event(turn_event(wire_event(v1::ProposedPlan{plan})), term));
  const auto& live = app->conversation().transcript().lines;
  std::vector<v1::HistoryItem> history(2);
  // The live turn gets the plan as an event of its own, whereas the history holds it as a
  // propose_plan call with the text in its JSON arguments. The builder escapes the line ends in
  // it.
  history[0].set_assistant_message().tool_calls = {
      v1::ToolCall{.call_id = "c1",
                   .name = "propose_plan",
                   .arguments_json = dovek_formats::json::Value(dovek_formats::json::Object{{"plan", plan}}).dump()}};
  auto& result = history[1].set_tool_result();
  // The same id as the call above, which is what ties the result to it.
  result.call_id = "c1";
  result.content = "Plan submitted for review";
  result.success = true;
  const auto resumed = dovek_chat::session::replay::server::render_server_transcript({}, std::nullopt, history).lines;
  // Takes the lines by reference, so the iterator points into the caller's vector and can serve as
  // the start of a range there.
  auto heading = [](const std::vector<Line>& lines) {
    return std::find_if(lines.begin(), lines.end(), [](const Line& l) { return text_of(l) == "\u2022 Proposed Plan"; });
  };
  ASSERT_NE(heading(live), live.end()) << ::testing::PrintToString(lines());
  ASSERT_NE(heading(resumed), resumed.end());
  // The replay closes the cell with a blank line of its own.
  const std::vector<Line> cell(heading(resumed), resumed.end() - 1);
  // Compares Line values and not just their text, so a difference beyond the wording fails here as
  // well.
  EXPECT_EQ(std::vector<Line>(heading(live), live.end()), cell);
  std::vector<std::string> shown;
  for (const auto& l : cell) shown.push_back(text_of(l));
  // Spells out the text too, since two equally wrong cells would still match each other.
  EXPECT_EQ(shown, (std::vector<std::string>{"\u2022 Proposed Plan", " ", "   ", "  My Plan", "  ", "  1. First step",
                                             "  2. Second step", "   "}));
}

}  // namespace
}  // namespace dovek_chat::app
