
/*
 * Drives the commit methods of ChatSession with and without a writer and checks what reaches the
 * history, the working set's receipts and the stored records. A tool result is matched by its call
 * id to an earlier assistant reply, so the tests that expect a receipt commit the reply first.
 * What the model sees and what is stored are checked apart, because a result may have a shorter
 * text for the model and images may fail to be stored while still being shown.
 */
#include <gtest/gtest.h>

#include "dovek-core/session/session_testing.h"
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

// One fixture for the commit tests of both files.
using CommitsTest = test_support::SessionTest;
using test_support::records;

// --- history commits

TEST_F(CommitsTest, StreamDiagnosticIsAppendedOnlyWhenThereIsOneAndAWriter) {
  // Without a writer there is no transcript to append to; the call just has to return.
  ChatSession ephemeral = plain_session();
  ephemeral.retain_stream_diagnostic(stream_failure::StreamDiagnostic{.code = "provider_error",
                                                                      .elapsed_ms = 5,
                                                                      .idle_ms = 1,
                                                                      .argument_fragments = 0,
                                                                      .pending_calls = 0,
                                                                      .pending_bytes = 0});

  ChatSession s = session_with_writer();
  // An empty diagnostic adds no record, which is why the count below is 1 after two calls.
  s.retain_stream_diagnostic(std::nullopt);
  s.retain_stream_diagnostic(stream_failure::StreamDiagnostic{.code = "tool_input_limit",
                                                              .elapsed_ms = 1200,
                                                              .idle_ms = 300,
                                                              .argument_fragments = 4,
                                                              .pending_calls = 2,
                                                              .pending_bytes = 77});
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

// Four inputs become three items: the agent message, the user's text and the document. The text
// keeps its place even when empty, and the image/tiff attachment gives no item.
TEST_F(CommitsTest, UserMessageItems) {
  ChatSession s = plain_session();
  UserInput in = UserInput::text_only("");
  in.agent_messages.push_back({3, dovek_session_store::agent_message::AgentAddress::root(),
                               dovek_session_store::agent_message::AgentAddress::root(), "hi"});
  in.images.push_back({"bytes", "image/tiff", std::nullopt});
  in.documents.push_back({"application/pdf", "%PDF", "a.pdf"});
  EXPECT_FALSE(s.append_user_message(std::move(in)));
  // The turn counts as having its user message even though the append returned false.
  EXPECT_TRUE(s.turn_user_appended);
  const auto& content = s.history.back().user()->content;
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(std::get<msg::Text>(content[1]).text, "");
  EXPECT_TRUE(std::holds_alternative<msg::Document>(content[2]));
}

TEST_F(CommitsTest, ReplyTurnResult) {
  ChatSession s = plain_session();
  // A reply with no content is stored as one empty text, the same form that restore gives an empty
  // assistant record, and its empty text still counts as the turn's result.
  s.commit_assistant("", {}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr);
  EXPECT_EQ(s.history.back(), Message::assistant_text(""));
  EXPECT_EQ(s.turn_result, "");
  // A reply that calls tools is not the turn's result, so the "" set above is cleared although
  // this reply has text.
  s.commit_assistant("calling", {}, {msg::ToolCall{"c", {"t", Value()}}}, /*stopped_early=*/false,
                     /*dispatch=*/nullptr);
  EXPECT_FALSE(s.turn_result);
}

// A batch finds each call as the walk from the newest reply to the oldest does: the newest reply's
// first call of an id, an older reply's call when the newest has none, no receipt when none has it.
TEST_F(CommitsTest, ToolResultBatchFindsEachCallWhereTheNewestFirstWalkFindsIt) {
  auto call = [](std::string id, std::string name) { return msg::ToolCall{std::move(id), {std::move(name), Value()}}; };
  ChatSession s = plain_session();
  // The id "both" occurs in this reply and in the next one, while "old" occurs here alone, so the
  // lookup has to fall back to this reply for "old".
  s.commit_assistant("", {}, {call("old", "older_reply"), call("both", "older_reply")}, /*stopped_early=*/false,
                     /*dispatch=*/nullptr);
  s.commit_tool_result("old", ToolOutcome::ok("first"));
  s.commit_assistant("", {}, {call("b", "second"), call("both", "newest_reply"), call("b", "duplicate")},
                     /*stopped_early=*/false, /*dispatch=*/nullptr);
  // Drops the receipt of the "old" commit above, so that receipt indexes below count from 0 for
  // the batch alone. The history is not cleared: it holds two replies and one result, so before is
  // 3.
  s.working_set.receipts.clear();
  size_t before = s.history.size();

  // Asking for "b" twice must give "second" both times: the first call of an id wins, and an
  // earlier match does not use it up. "old" is found again although it already has a result.
  const std::vector<std::pair<std::string, std::string>> cases = {// call id, function name of the receipt ("" for none)
                                                                  {"b", "second"},
                                                                  {"both", "newest_reply"},
                                                                  {"old", "older_reply"},
                                                                  {"nobody", ""},
                                                                  {"b", "second"}};
  std::vector<ToolOutcome> outcomes;
  // Fill outcomes completely before taking addresses into it. A push_back that reallocates would
  // leave the pointers in batch dangling.
  for (size_t i = 0; i < cases.size(); ++i) outcomes.push_back(ToolOutcome::ok("result " + std::to_string(i)));
  std::vector<ToolResultToCommit> batch;
  for (size_t i = 0; i < cases.size(); ++i) batch.push_back({cases[i].first, &outcomes[i]});
  EXPECT_EQ(s.commit_tool_results(batch).size(), cases.size());

  ASSERT_EQ(s.history.size(), before + cases.size());
  // Receipts need their own index because "nobody" gets a history message but no receipt. Case 4,
  // the second "b", is therefore receipt 3 and points to history index 3 + 4 = 7.
  size_t receipt = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& tr = std::get<msg::ToolResult>(s.history[before + i].user()->content[0]);
    EXPECT_EQ(tr.id, cases[i].first);
    EXPECT_EQ(std::get<msg::Text>(tr.content[0]).text, "result " + std::to_string(i));
    if (cases[i].second.empty()) continue;
    ASSERT_LT(receipt, s.working_set.receipts.size());
    EXPECT_EQ(s.working_set.receipts[receipt].first, before + i);
    EXPECT_EQ(s.working_set.receipts[receipt].second.name, cases[i].second);
    EXPECT_EQ(s.working_set.receipts[receipt].second.outcome, "result " + std::to_string(i));
    ++receipt;
  }
  // No receipt may be left over: five results give four receipts.
  EXPECT_EQ(receipt, s.working_set.receipts.size());
}

TEST_F(CommitsTest, ToolResultGivesTheModelItsContentAndRecordsTheRest) {
  ChatSession s = session_with_writer();
  s.commit_assistant("", {}, {msg::ToolCall{"c", {"shell", Value(Object{{"cmd", "ls"}})}}}, /*stopped_early=*/false,
                     /*dispatch=*/nullptr);
  // 20,000 characters are enough for a session with a writer to spool the output, as the spool
  // check below shows.
  ToolOutcome o = ToolOutcome::ok(std::string(20'000, 'y'));
  // This text replaces the long output in the history and in the receipt. The record keeps it in
  // model_content beside the spool, so a restored session shows the model the same short text.
  o.model_content = dovek_execution_contracts::outcome::share("short for the model");
  s.commit_tool_result("c", o);
  const auto& tr = std::get<msg::ToolResult>(s.history.back().user()->content[0]);
  EXPECT_EQ(std::get<msg::Text>(tr.content[0]).text, "short for the model");
  auto items = records(s);
  const auto& item = items.back().get<fmt::ItemKind::ToolResult>();
  EXPECT_TRUE(item.spool.has_value());
  EXPECT_EQ(item.model_content, "short for the model");
  ASSERT_EQ(s.working_set.receipts.size(), 1u);
  // The receipt holds the index of the result message: 0 is the assistant reply, 1 the result.
  EXPECT_EQ(s.working_set.receipts[0].first, 1u);
  EXPECT_EQ(s.working_set.receipts[0].second.outcome, "short for the model");

  // Without a writer a large result reaches the model whole; an unknown call gets no receipt.
  ChatSession plain = plain_session();
  plain.commit_tool_result("nobody", ToolOutcome::ok(std::string(20'000, 'z')));
  EXPECT_EQ(std::get<msg::Text>(std::get<msg::ToolResult>(plain.history.back().user()->content[0]).content[0]).text,
            std::string(20'000, 'z'));
  EXPECT_TRUE(plain.working_set.receipts.empty());
}

TEST_F(CommitsTest, ACanvasIsRecordedOnlyWhenEveryImageHasItsSnapshot) {
  // Must exist before the commit, or the warning would be logged with nothing to capture it.
  dovek_log::Capture capture;
  ChatSession s = session_with_writer();
  ToolOutcome o = ToolOutcome::ok("drawn");
  o.images.push_back(
      {"image/png", dovek_execution_contracts::outcome::share(dovek_testing::png_image(2, 2)), std::nullopt});
  // The type claims a PNG but the bytes are none, so the snapshot of this image fails.
  o.images.push_back({"image/png", dovek_execution_contracts::outcome::share("not a png"), std::nullopt});
  o.canvas = dovek_session_store::canvas::CanvasReference{"cv1", "Board", "/tmp/board"};
  ToolResultCommit r = s.commit_tool_result("c", o);
  // Snapshots are all or nothing: the bad second image also costs the good first one its snapshot.
  // The tool result is still recorded, with no images and with no canvas record.
  EXPECT_TRUE(r.snapshots.empty());
  EXPECT_FALSE(r.canvas_written);
  auto items = records(s);
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(items.back().get<fmt::ItemKind::ToolResult>().images.empty());
  for (const auto& item : items) EXPECT_EQ(item.get_if<fmt::ItemKind::Canvas>(), nullptr);
  // The images still reach the model (the one that is a PNG by its type).
  EXPECT_EQ(std::get<msg::ToolResult>(s.history.back().user()->content[0]).content.size(), 3u);
  // The commit itself reports no error, so the log is where the failed batch shows up.
  bool warned = false;
  for (const auto& e : capture.events()) warned = warned || e.message == "attachment sidecar snapshot batch failed";
  EXPECT_TRUE(warned);

  ToolOutcome failed = o;
  failed.is_error = true;
  EXPECT_FALSE(s.commit_tool_result("d", failed).canvas_written);

  // The same canvas with just the good image: one snapshot is stored and the canvas record follows
  // as the last one.
  ToolOutcome whole = ToolOutcome::ok("drawn");
  whole.images.push_back(o.images.front());
  whole.canvas = o.canvas;
  ToolResultCommit w = s.commit_tool_result("e", whole);
  EXPECT_EQ(w.snapshots.size(), 1u);
  EXPECT_TRUE(w.canvas_written);
  EXPECT_EQ(records(s).back().get<fmt::ItemKind::Canvas>().id, "cv1");
}

}  // namespace
}  // namespace dovek_core::session
