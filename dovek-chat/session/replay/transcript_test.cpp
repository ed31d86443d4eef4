/*
 * Checks replayed transcripts row by row, for saved records and for server history. Most cases
 * build a short list of records, replay it and compare the joined text of the lines, empty
 * separator rows included. One case instead plays a turn through the live tail and requires the
 * replay to give equal lines, and another compares wrapped rows with stored golden files. The
 * spool case calls replay_output directly on files it writes to a temporary folder.
 */
#include "dovek-chat/session/replay/transcript.h"

#include <gtest/gtest.h>

#include "dovek-chat/session/replay/replay_testing.h"
#include "dovek-chat/session/replay/server.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/tail.h"
#include "dovek-tui/wire_events_testing.h"
#include "log/log.h"
#include "session-store/spool.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace dovek_chat::session::replay {

namespace {

using namespace dovek_chat::session::replay::replay_testing;
using dovek_chat::session::replay::ReplayTranscript;
using dovek_tui::custom_terminal::buffer::Line;

// Joins the spans of a line into one string and drops the styles. A separator line has no spans
// and becomes an empty string, so spacing is compared as well.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> r;
  for (const auto& l : lines) {
    std::string s;
    for (const auto& sp : l.spans) s += sp.text;
    r.push_back(s);
  }
  return r;
}

// Replays with a fixed session id and working directory and an empty image context. The
// temporaries passed here live until the call returns, which is long enough because the walk is
// finished by then.
ReplayTranscript replay(const std::vector<Item>& records, const std::vector<std::optional<std::string>>& ids = {},
                        const std::optional<std::filesystem::path>& spool = std::nullopt) {
  return dovek_chat::session::replay::render_session_transcript("s1", {}, std::string("/work/proj"), records, ids,
                                                                spool);
}

TEST(ReplayGolden, EveryRecordKindAtThreeWidths) {
  const auto records = every_kind(fmt::SessionMeta{});
  // A lower bound, so the fixture can grow without touching this line, while one that loses
  // records fails early.
  ASSERT_EQ(records.size() >= 23, true);
  // Shorter than the record list on purpose: records past index 1 have no id and must still be
  // drawn.
  const std::vector<std::optional<std::string>> ids{std::nullopt, "u1"};
  const auto t = replay(records, ids);
  // The records are replayed once and the same lines are laid out at the three widths, so a
  // mismatch at one width alone points at wrapping and not at the replay.
  for (uint16_t width : {40, 80, 160})
    EXPECT_TRUE(dovek_testing::matches_golden("dovek-tui/testdata/replay_" + std::to_string(width) + ".txt",
                                              dovek_chat::session::replay::replay_testing::screen_rows(t.lines, width)))
        << width;
  // The compaction dropped the anchor of the first message; the external one has no id.
  EXPECT_TRUE(t.anchors.empty());
  // At least one cell in the fixture has to carry a separate pager form, or that path would go
  // untested.
  EXPECT_FALSE(t.pager_replacements.entries().empty());
}

// Two calls share the id "a" and take the results in order, first then second. The call "z" has no
// result and is drawn as failed.
TEST(Replay, PairsCallsWithResults) {
  const auto t = replay({assistant("", {call("a", "lookup"), call("a", "lookup")}), result("a", "first"),
                         result("a", "second"), assistant("", {call("z", "lookup")})});
  EXPECT_EQ(texts(t.lines), (std::vector<std::string>{"• Lookup", "  └ first", "", "• Lookup", "  └ second", "",
                                                      "✘ Failed: Lookup", "  └ (no result persisted)", ""}));
  // A call does not claim a result that stands before it. The orphan fills rows 0 to 2 with its
  // title, output and empty line, so the failed call starts at row 3.
  const auto orphan = replay({result("q", "early"), assistant("", {call("q", "lookup")})});
  EXPECT_EQ(texts(orphan.lines)[0], "• <orphan:q>");
  EXPECT_EQ(texts(orphan.lines)[3], "✘ Failed: Lookup");
}

// The lookup between the reads splits them into groups of two and one. "Done." has no empty line
// after it because a tool result follows, and "Last." has none because it ends the session.
TEST(Replay, ExploredGroupsAndSeparators) {
  const auto t = replay({assistant("Looking.", {call("1", "read_file", R"({"path":"a"})"), call("2", "list_dir"),
                                                call("3", "lookup"), call("4", "find", R"({"glob":"*.h"})")}),
                         result("1", "x"), result("2", "y"), result("3", "z"), result("4", "w"), assistant("Done."),
                         result("o", "late"), assistant("Last.")});
  EXPECT_EQ(texts(t.lines), (std::vector<std::string>{"• Looking.", "", "• Explored", "  └ Read a", "  └ List .", "",
                                                      "• Lookup", "  └ z", "", "• Explored", "  └ Find *.h", "",
                                                      "• Done.", "• <orphan:o>", "  └ late", "", "• Last."}));
}

// "one" has an id but comes before the compaction, which drops its anchor. "two" takes the id at
// index 2, and "three" lies past the end of the ids, so one anchor remains.
TEST(Replay, AnchorsFollowIdsAndCompaction) {
  const auto t = replay({user("one"), Item::make<K::Compaction>(dovek_session_store::compaction::CompactionItem{}),
                         user("two"), user("three")},
                        {"a", std::nullopt, "b"});
  ASSERT_EQ(t.anchors.size(), 1u);
  EXPECT_EQ(t.anchors[0].id, "b");
  EXPECT_EQ(t.anchors[0].text, "two");
  EXPECT_EQ(t.anchors[0].end - t.anchors[0].start, 3u);  // the shaded row above and below
}

// No start event precedes the completed one, so the arguments are an empty object and the title
// has no command to name.
TEST(Replay, ExternalToolWithoutStartHasNoArguments) {
  const auto t = replay({external(fmt::Record::ToolCompleted{
      .item_id = "x", .name = "shell", .output = "o", .success = true, .spool = std::nullopt})});
  EXPECT_EQ(texts(t.lines)[0], "• Ran <unknown>");
}

TEST(Replay, SpooledOutputOrItsInlineFallback) {
  // The spool lives under a state root of its own, as in the program: the writer makes the root's
  // parent private.
  dovek_testing::TempDir state;
  const std::filesystem::path root = state.path() / "tool_outputs";
  // 9011 bytes in total, more than one 8192-byte read, so the loop that joins chunks has to go
  // round again.
  const std::string big = std::string(9000, 'a') + "\n" + "tail line\n";
  auto spooled = dovek_session_store::spool::SpoolWriter(root, "s1").maybe_spool("c1", big);
  // The outer check covers a failed write, the inner one an output that was left unspooled.
  // Without both, the pointer used below would not exist.
  ASSERT_TRUE(spooled && *spooled);
  const auto ok = dovek_chat::session::replay::tool_output::replay_output((*spooled)->inline_text, (*spooled)->pointer,
                                                                          root, "s1", 0);
  EXPECT_EQ(ok.lines().back(), "tail line");
  // The long line and the tail line; the final newline does not count as a third.
  EXPECT_EQ(ok.line_count, 2u);

  // A file that ends inside a character falls back to the inline text, with a warning.
  auto cut = dovek_session_store::spool::SpoolWriter(root, "s1").maybe_spool("c2", std::string(9000, 'b') + "\xc3");
  ASSERT_TRUE(cut && *cut);
  // Has to exist before the call below, so that the warning is caught.
  dovek_log::Capture capture;
  const auto fallback =
      dovek_chat::session::replay::tool_output::replay_output("inline", (*cut)->pointer, root, "s1", 5);
  EXPECT_EQ(fallback.lines(), (std::vector<std::string>{}));  // two hidden lines at most, and only one line
  // Equality with the inline text shows that the chunks read before the error were thrown away and
  // not left in front of it.
  EXPECT_EQ(fallback.raw, "inline");
  ASSERT_FALSE(capture.events().empty());
  EXPECT_EQ(capture.events()[0].message, "replay: failed to read spooled tool output");
}

// The same turn, played live through the streaming tail and replayed from its records, shows
// the same lines (live units are separated when committed, replayed cells by empty lines).
TEST(Replay, SameLinesAsTheLiveTurn) {
  namespace v1 = dovek_protocol::v1;
  using dovek_tui::wire_events_testing::wire_event;
  // The live form of the shell outcome; shell_result below carries the same command and exit code
  // in its stored form.
  v1::ShellCommand wire_shell;
  wire_shell.command = "ls";
  wire_shell.set_exited().code = 0;
  // Finished once before any event, as push_assistant_text does, so both sides begin the reply
  // with the bullet.
  dovek_tui::tail::TailAccumulator live;
  (void)live.finish();
  // The three calls are open at the same time and end in the order they started, which is also the
  // order of the calls and results in the replayed records.
  const std::vector<v1::TurnEvent> events{
      wire_event(v1::AssistantText{"Looking at **it**.\n"}),
      wire_event(v1::ToolCallStart{
          .call_id = "c1", .name = "read_file", .arguments_json = R"({"path":"a"})", .surface = v1::ToolSurface::None}),
      wire_event(v1::ToolCallStart{
          .call_id = "c2", .name = "shell", .arguments_json = R"({"command":"ls"})", .surface = v1::ToolSurface::None}),
      wire_event(v1::ToolCallStart{
          .call_id = "c3", .name = "lookup", .arguments_json = "{}", .surface = v1::ToolSurface::None}),
      wire_event(v1::ToolCallChunk{.call_id = "c2", .name = "shell", .line = "a\x1b[31m\nb"}),
      wire_event(v1::ToolCallEnd{.call_id = "c1", .name = "read_file", .success = true, .content = "x"}),
      wire_event(v1::ToolCallEnd{
          .call_id = "c2", .name = "shell", .success = true, .content = "a\nb\nc\nd\n", .shell_command = wire_shell}),
      wire_event(v1::ToolCallEnd{.call_id = "c3", .name = "lookup", .success = true, .content = "z"}),
      wire_event(v1::AssistantText{"Done.\n"})};
  std::vector<Line> live_lines;
  std::vector<dovek_tui::commit::BlockKind> kinds;
  for (const auto& e : events) {
    // A chunk changes the progress of an open tool, which is checked here, and its units are not
    // collected, since a replay has no progress to compare with.
    if (e.tool_call_chunk()) {
      (void)live.feed(e);
      // Index 1 is the second tool opened, c2. The escape byte shows up as a space and the newline
      // splits the chunk into two progress lines.
      EXPECT_EQ(live.open_tools().at(1).progress, (std::deque<std::string>{"a [31m", "b"}));
      continue;
    }
    for (auto& unit : live.feed(e)) {
      kinds.push_back(unit.kind);
      live_lines.insert(live_lines.end(), unit.lines.begin(), unit.lines.end());
    }
  }
  // Lines from the final call are added but their kinds are not, so the five kinds expected below
  // must all have come from feed.
  for (auto& unit : live.finish()) live_lines.insert(live_lines.end(), unit.lines.begin(), unit.lines.end());
  using dovek_tui::commit::BlockKind;
  EXPECT_EQ(kinds, (std::vector<BlockKind>{BlockKind::Assistant, BlockKind::ToolCell, BlockKind::ToolCell,
                                           BlockKind::ToolCell, BlockKind::AssistantAfterTools}));

  // Built field by field because it must carry a shell command besides the id and the content.
  fmt::ToolResultItem shell_result;
  shell_result.call_id = "c2";
  shell_result.content = "a\nb\nc\nd\n";
  shell_result.shell_command = dovek_session_store::shell_command::ShellCommand{
      .command = "ls", .state = {dovek_session_store::shell_command::ShellExited{.code = 0}}};
  const auto replayed =
      replay({assistant("Looking at **it**.", {call("c1", "read_file", R"({"path":"a"})"),
                                               call("c2", "shell", R"({"command":"ls"})"), call("c3", "lookup")}),
              result("c1", "x"), Item::make<K::ToolResult>(shell_result), result("c3", "z"), assistant("Done.")});
  // Separator lines have no spans and are left out, because the live side returns its units
  // without them.
  std::vector<Line> replay_lines;
  for (const auto& l : replayed.lines)
    if (!l.spans.empty()) replay_lines.push_back(l);
  // The text is compared first because a difference there is easier to read; the next check
  // compares whole lines, styles included.
  EXPECT_EQ(texts(live_lines), texts(replay_lines));
  EXPECT_EQ(live_lines, replay_lines);
}

namespace server_replay {

namespace v1 = dovek_protocol::v1;

// The turn id matters: the server replay is expected to use it as the id of the message's anchor.
v1::HistoryItem user_item(std::string turn, std::string text) {
  v1::HistoryItem h;
  h.turn_id = std::move(turn);
  h.set_user_message().text = std::move(text);
  return h;
}

v1::HistoryItem reply(std::string text, std::vector<v1::ToolCall> calls) {
  v1::HistoryItem h;
  auto& m = h.set_assistant_message();
  m.text = std::move(text);
  m.tool_calls = std::move(calls);
  return h;
}

// By default nothing is hidden and the content counts as complete, so a test names these two
// values just where it needs them.
v1::HistoryItem tool_result(std::string id, std::string content, bool success, uint32_t hidden = 0,
                            bool truncated = false) {
  v1::HistoryItem h;
  auto& r = h.set_tool_result();
  r.call_id = std::move(id);
  r.content = std::move(content);
  r.success = success;
  r.ui_hidden_suffix_lines = hidden;
  r.truncated = truncated;
  return h;
}

// Covers a grouped read, arguments that are not JSON, hidden output, a truncated result and a call
// without a result. The second result has three lines and asks to hide three, which leaves its
// cell with the title alone. The truncated one gets a note under its text, and call 4 is drawn as
// failed.
TEST(ServerReplay, SameCellsAsASavedSession) {
  std::vector<v1::HistoryItem> items{
      user_item("t1", "Look around"),
      reply("Sure.", {v1::ToolCall{.call_id = "1", .name = "read_file", .arguments_json = R"({"path":"a"})"},
                      v1::ToolCall{.call_id = "2", .name = "lookup", .arguments_json = "not json"},
                      v1::ToolCall{.call_id = "3", .name = "lookup", .arguments_json = "{}"},
                      v1::ToolCall{.call_id = "4", .name = "lookup", .arguments_json = "{}"}}),
      tool_result("1", "x", true), tool_result("2", "a\nb\nc", true, 3), tool_result("3", "part", true, 0, true)};
  // This outcome is expected to add the row "Response stopped", while the next one adds no row at
  // all.
  v1::HistoryItem stopped;
  stopped.set_turn_outcome().status = v1::TurnOutcomeStatus{2};
  items.push_back(stopped);
  v1::HistoryItem done;
  done.set_turn_outcome().status = v1::TurnOutcomeStatus{1};
  items.push_back(done);
  v1::HistoryItem task;
  // A task result of unspecified kind is expected to leave no row, so the peer message follows the
  // stopped note directly.
  task.set_cloud_task_result().kind = v1::CloudTaskKind::Unspecified;
  items.push_back(task);
  v1::HistoryItem peer;
  // The kind given here is shown as "notice", and a sender id shorter than eight characters is
  // shown whole.
  peer.set_peer_message() = v1::PeerMessage{.sender_session_id = "abc", .kind = v1::PeerMessageKind{9}, .body = "hi"};
  items.push_back(peer);
  const auto t = dovek_chat::session::replay::server::render_server_transcript({}, std::nullopt, items);
  EXPECT_EQ(texts(t.lines), (std::vector<std::string>{" ",
                                                      "→ Look around",
                                                      " ",
                                                      "",
                                                      "• Sure.",
                                                      "",
                                                      "• Explored",
                                                      "  └ Read a",
                                                      "",
                                                      "• Lookup",
                                                      "",
                                                      "• Lookup",
                                                      "  └ part",
                                                      "    (… preview; full output remains on the server)",
                                                      "",
                                                      "✘ Failed: Lookup",
                                                      "  └ (no result persisted)",
                                                      "",
                                                      "Response stopped",
                                                      "",
                                                      "peer abc · notice",
                                                      "hi",
                                                      ""}));
  // The one user message gives the one anchor, under its turn id.
  ASSERT_EQ(t.anchors.size(), 1u);
  EXPECT_EQ(t.anchors[0].id, "t1");
}

// The context is empty, so no link can be made and the cases differ just in the label: neither
// field set, a collection with the neutral label, and a gallery.
TEST(ServerReplay, ImageLines) {
  v1::LinkedImage none;
  EXPECT_EQ(dovek_chat::session::replay::server::image_line({}, none), "Image unavailable");
  v1::LinkedImage collection;
  collection.collection = v1::ImageCollection{.kind = v1::ImageCollectionKind{3}, .items = {}};
  EXPECT_EQ(dovek_chat::session::replay::server::image_line({}, collection), "Collection unavailable");
  collection.collection->kind = v1::ImageCollectionKind::Gallery;
  EXPECT_EQ(dovek_chat::session::replay::server::image_line({}, collection), "Gallery unavailable");
}

}  // namespace server_replay

}  // namespace

}  // namespace dovek_chat::session::replay
