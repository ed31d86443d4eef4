
/*
 * Checks what a commit leaves in two places: the history that the model reads and the records that
 * the session writer stores. The two may differ, so the tests commit through a session and then
 * compare s.history with records(s). Order matters: an assistant message with a tool call is
 * committed before its result when a receipt is expected, and the newest record is read from the
 * back of the list. Sessions without a writer show that the same calls still work in memory.
 */
#include <gtest/gtest.h>

#include <limits>

#include "dovek-core/session/session_testing.h"
#include "formats/digest.h"
#include "log/log.h"
#include "session-store/reader.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace fmt = dovek_session_store::format;
using dovek_execution_contracts::outcome::ToolOutcome;
using dovek_formats::json::Object;
using dovek_formats::json::Value;

class CommitsTest : public test_support::SessionTest {};
using test_support::records;

// --- history commits

TEST_F(CommitsTest, StreamDiagnosticIsAppendedOnlyWhenThereIsOneAndAWriter) {
  // With no writer there is nowhere to append, so this call has to return quietly.
  ChatSession ephemeral = plain_session();
  ephemeral.retain_stream_diagnostic(stream_failure::StreamDiagnostic{"provider_error", 5, 1, 0, 0, 0});

  ChatSession s = session_with_writer();
  s.retain_stream_diagnostic(std::nullopt);
  // The numbers all differ, so a pair of swapped fields would fail the checks below. Of the two
  // calls on this session, this one alone leaves a record.
  s.retain_stream_diagnostic(stream_failure::StreamDiagnostic{"tool_input_limit", 1200, 300, 4, 2, 77});
  auto items = records(s);
  ASSERT_EQ(items.size(), 1u);
  const auto* f = items[0].get_if<fmt::ItemKind::StreamFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code, "tool_input_limit");
  EXPECT_EQ(f->elapsed_ms, 1200u);
  EXPECT_EQ(f->idle_ms, 300u);
  EXPECT_EQ(f->argument_fragments, 4u);
  EXPECT_EQ(f->pending_calls, 2u);
  EXPECT_EQ(f->pending_bytes, 77u);
}

TEST_F(CommitsTest, UserMessageItems) {
  ChatSession s = plain_session();
  UserInput in = UserInput::text_only("");
  in.agent_messages.push_back({3, dovek_session_store::agent_message::AgentAddress::root(),
                               dovek_session_store::agent_message::AgentAddress::root(), "hi"});
  in.images.push_back({"bytes", "image/tiff", std::nullopt});
  in.documents.push_back({"application/pdf", "%PDF", "a.pdf"});
  EXPECT_FALSE(s.append_user_message(std::move(in)));
  EXPECT_TRUE(s.turn_user_appended);
  const auto& content = s.history.back().user()->content;
  // Four inputs give three parts: the TIFF image adds none, while the empty text still gets its
  // own part ahead of the document.
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(std::get<msg::Text>(content[1]).text, "");
  EXPECT_TRUE(std::holds_alternative<msg::Document>(content[2]));
}

TEST_F(CommitsTest, ReplyTurnResult) {
  ChatSession s = plain_session();
  s.commit_assistant("", {}, {}, false, nullptr);
  EXPECT_EQ(s.history.back(), Message::assistant_text(""));
  EXPECT_EQ(s.turn_result, "");
  s.commit_assistant("calling", {}, {msg::ToolCall{"c", {"t", Value()}}}, false, nullptr);
  // A reply with a tool call does not end the turn, so the result set by the earlier plain reply
  // is cleared.
  EXPECT_FALSE(s.turn_result);
}

TEST_F(CommitsTest, ToolResultGivesTheModelItsContentAndRecordsTheRest) {
  ChatSession s = session_with_writer();
  // This call must come first, because the receipt checked below needs a result whose id matches a
  // committed call.
  s.commit_assistant("", {}, {msg::ToolCall{"c", {"shell", Value(Object{{"cmd", "ls"}})}}}, false, nullptr);
  ToolOutcome o = ToolOutcome::ok(std::string(20'000, 'y'));
  o.model_content = dovek_execution_contracts::outcome::share("short for the model");
  s.commit_tool_result("c", o);
  const auto& tr = std::get<msg::ToolResult>(s.history.back().user()->content[0]);
  EXPECT_EQ(std::get<msg::Text>(tr.content[0]).text, "short for the model");
  auto items = records(s);
  const auto& item = items.back().get<fmt::ItemKind::ToolResult>();
  // The raw output is large enough to be spooled, while the short text goes to the model, the
  // record and the receipt alike.
  EXPECT_TRUE(item.spool.has_value());
  EXPECT_EQ(item.model_content, "short for the model");
  ASSERT_EQ(s.working_set.receipts.size(), 1u);
  EXPECT_EQ(s.working_set.receipts[0].first, 1u);
  EXPECT_EQ(s.working_set.receipts[0].second.outcome, "short for the model");

  // Without a writer a large result reaches the model whole; an unknown call gets no receipt.
  ChatSession plain = plain_session();
  plain.commit_tool_result("nobody", ToolOutcome::ok(std::string(20'000, 'z')));
  EXPECT_EQ(std::get<msg::Text>(std::get<msg::ToolResult>(plain.history.back().user()->content[0]).content[0]).text,
            std::string(20'000, 'z'));
  EXPECT_TRUE(plain.working_set.receipts.empty());
}

TEST_F(CommitsTest, FailedSnapshotKeepsTheCanvasRecord) {
  // The capture has to exist before the commit, or the warning would be logged before anything
  // listens.
  dovek_log::Capture capture;
  ChatSession s = session_with_writer();
  ToolOutcome o = ToolOutcome::ok("drawn");
  o.images.push_back(
      {"image/png", dovek_execution_contracts::outcome::share(dovek_testing::png_image(2, 2)), std::nullopt});
  o.images.push_back({"image/png", dovek_execution_contracts::outcome::share("not a png"), std::nullopt});
  o.canvas = dovek_session_store::canvas::CanvasReference{"cv1", "Board", "/tmp/board"};
  ToolResultCommit r = s.commit_tool_result("c", o);
  // The second image is not a PNG in spite of its type, and it fails the whole batch: the good
  // first image gets no snapshot either.
  EXPECT_TRUE(r.snapshots.empty());
  EXPECT_TRUE(r.canvas_written);
  auto items = records(s);
  ASSERT_GE(items.size(), 2u);
  EXPECT_TRUE(items[items.size() - 2].get<fmt::ItemKind::ToolResult>().images.empty());
  EXPECT_EQ(items.back().get<fmt::ItemKind::Canvas>().id, "cv1");
  // The images still reach the model (the one that is a PNG by its type).
  EXPECT_EQ(std::get<msg::ToolResult>(s.history.back().user()->content[0]).content.size(), 3u);
  bool warned = false;
  for (const auto& e : capture.events()) warned = warned || e.message == "attachment sidecar snapshot batch failed";
  EXPECT_TRUE(warned);

  ToolOutcome failed = o;
  failed.is_error = true;
  // The outcome still carries a canvas, but a failed tool call must not write one.
  EXPECT_FALSE(s.commit_tool_result("d", failed).canvas_written);
}

TEST_F(CommitsTest, InvalidUtf8FromToolsIsMadeValid) {
  ChatSession s = session_with_writer();
  s.commit_tool_result("c", ToolOutcome::ok(std::string("ok \xff\xfe end")));
  // The byte c3 opens a two-byte sequence that "(" cannot finish, so c3 alone is replaced and the
  // bracket stays.
  s.record_user_shell_execution({"echo", std::string("\xc3("), fmt::UserShellStatus::Completed, 0});
  const auto& tr = std::get<msg::ToolResult>(s.history[0].user()->content[0]);
  EXPECT_EQ(std::get<msg::Text>(tr.content[0]).text, "ok \xef\xbf\xbd\xef\xbf\xbd end");
  EXPECT_NE(std::get<msg::Text>(s.history[1].user()->content[0]).text.find("\xef\xbf\xbd("), std::string::npos);
  auto items = records(s);
  EXPECT_EQ(items[0].get<fmt::ItemKind::ToolResult>().content, "ok \xef\xbf\xbd\xef\xbf\xbd end");
  auto body = dovek_core::gateway::chat::envelope::encode(s.build_request_with_history({}, false, s.history));
  EXPECT_TRUE(body);
}

TEST_F(CommitsTest, ShellCommandsAndClosings) {
  ChatSession s = session_with_writer();
  ASSERT_TRUE(s.record_user_shell_started("make"));
  EXPECT_TRUE(s.history.empty());
  s.record_user_shell_execution({"make", "done", fmt::UserShellStatus::Failed, std::nullopt});
  EXPECT_EQ(std::get<msg::Text>(s.history[0].user()->content[0]).text,
            "<user_shell_command>\n<command>\nmake\n</command>\n<result status=\"failed\" exit_code=\"none\">\ndone\n"
            "</result>\n</user_shell_command>");
  auto items = records(s);
  // The start record already carries this interrupted text, so a command that never reports its
  // end still has an output in the records.
  EXPECT_EQ(items[0].get<fmt::ItemKind::UserShell>().output, "Command interrupted before completion was recorded.");

  // An empty list of ids adds nothing, while a listed id gets a cancelled result in history.
  s.recover_interrupted_tool_calls({});
  EXPECT_EQ(s.history.size(), 1u);
  s.recover_interrupted_tool_calls({"x"});
  const auto& tr = std::get<msg::ToolResult>(s.history.back().user()->content[0]);
  EXPECT_EQ(std::get<msg::Text>(tr.content[0]).text, "(cancelled: interrupted root-message turn was not resumed)");

  s.complete_turn_without_assistant();
  EXPECT_EQ(s.turn_result, "");
  EXPECT_EQ(records(s).back().kind(), fmt::ItemKind::TurnComplete);
}

// --- usage

TEST_F(CommitsTest, WireUsage) {
  ChatSession s = session_with_writer();
  s.record_wire_usage({700, 200, 1000, std::nullopt, std::nullopt, std::nullopt});
  // 800 is the total less the completion, 1000 - 200, and not the 700 given in the first field.
  EXPECT_EQ(s.usage.last_prompt_tokens, 800u);
  EXPECT_EQ(s.usage.context_tokens, 1000u);
  EXPECT_EQ(s.usage.cost_micros, std::nullopt);
  s.record_wire_usage({10, 1, 11, 3, 4, 5});
  EXPECT_EQ(s.usage.cost_micros, 5u);
  EXPECT_EQ(s.usage.cache_read_tokens, 4u);
  EXPECT_EQ(s.usage.cache_write_tokens, 3u);
  EXPECT_EQ(s.usage.revision, 2u);
  EXPECT_EQ(records(s).back().get<fmt::ItemKind::Usage>(), s.usage);
  // At the largest value the revision stays put instead of wrapping to 0, so it never goes
  // backwards.
  s.usage.revision = std::numeric_limits<uint64_t>::max();
  s.record_wire_usage({1, 1, 2, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(s.usage.revision, std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace dovek_core::session
