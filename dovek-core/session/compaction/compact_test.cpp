/*
 * Exercises compaction, where a summary text takes the place of older messages in a session.
 * Helpers that clean a summary, recognise an overflow error and shorten a history are called
 * directly on literal values. The remaining tests build a session and inspect the request that
 * asks for a summary and the history that is built from one.
 */
#include "dovek-core/session/compaction/compact.h"

#include <gtest/gtest.h>

#include "dovek-core/session/session_testing.h"
#include "testing/temp_home.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace wire = dovek_core::gateway::wire;

// One fixture for the compaction tests of both files.
using CompactTest = test_support::SessionTest;

TEST_F(CompactTest, SummaryAndOverflow) {
  EXPECT_EQ(compact::normalize_summary("  x \n").value(), "x");
  EXPECT_EQ(compact::normalize_summary(" \n").error().to_string(),
            DovekError(DovekError::EmptyCompactionSummary{}).to_string());
  EXPECT_TRUE(compact::is_context_overflow_error(DovekError(DovekError::Api{413, "Prompt Is Too Long"})));
  EXPECT_TRUE(compact::is_context_overflow_error(DovekError(DovekError::Api{400, "context_length_exceeded"})));
  // Status and text must both fit: a 500 with the overflow wording is refused, and so is a 400
  // without it.
  EXPECT_FALSE(compact::is_context_overflow_error(DovekError(DovekError::Api{500, "prompt is too long"})));
  EXPECT_FALSE(compact::is_context_overflow_error(DovekError(DovekError::Api{400, "bad request"})));
}

TEST_F(CompactTest, TrimPrefix) {
  std::vector<Message> only_first{Message::user_text("a"), Message::assistant_text("b")};
  // Trimming cuts up to the next user message, so a history whose only user message is its first
  // has no cut point and stays unchanged.
  EXPECT_FALSE(compact::trim_compaction_prefix(only_first));
  EXPECT_EQ(only_first.size(), 2u);
  std::vector<Message> two{Message::user_text("a"), Message::assistant_text("b"), Message::user_text("c")};
  EXPECT_TRUE(compact::trim_compaction_prefix(two));
  EXPECT_EQ(two, std::vector<Message>{Message::user_text("c")});
}

TEST_F(CompactTest, CompactionRequestDropsFilesAndAddsThePrompt) {
  ChatSession s = plain_session();
  s.system_prompt = "BASE";
  s.context_blocks = "not sent";
  msg::UserMessage u{{msg::Text{"summarise me"}}};
  u.content.push_back(msg::Document{
      "QUJD", msg::DataFormat::Base64, std::nullopt,
      dovek_formats::json::Value(dovek_formats::json::Object{{"filename", "a.txt"}, {"mime", "text/plain"}})});
  ChatRequest r = s.build_compaction_request({Message{u}});
  ASSERT_EQ(r.messages.size(), 2u);
  // With the document gone a single text remains, so the content is a plain string, and the prompt
  // follows it after a blank line.
  EXPECT_EQ(r.messages[1].content, wire::MessageContent("summarise me\n\n" + std::string(compact::kCompactionPrompt)));
  EXPECT_FALSE(r.tools);
  EXPECT_EQ(r.max_tokens, std::nullopt);
  // An edit that changes the prompt's length must change this number too.
  EXPECT_EQ(compact::kCompactionPrompt.size(), 697u);
}

TEST_F(CompactTest, CompactedHistoryOfASideConversation) {
  ChatSession s = ChatSession::into_side_conversation(plain_session());
  msg::Image img{"QUJD", msg::DataFormat::Base64, msg::ImageMediaType::PNG, std::nullopt};
  s.history.push_back(Message{msg::UserMessage{{msg::Text{"side q"}, img}}});
  s.history.push_back(Message{msg::UserMessage{{msg::ToolResult{"c", std::nullopt, {msg::Text{"r"}}}}}});
  auto main_history = plain_session().compacted_history("H", {img}, true);
  EXPECT_EQ(main_history.history.size(), 1u);
  EXPECT_FALSE(main_history.side_boundary);

  // Four messages remain: the summary, the two that open the side conversation and the side
  // question. The tool result is dropped, and the boundary moves from 2 to 3 because the summary
  // now stands first.
  auto side = s.compacted_history("H", {img}, true);
  EXPECT_EQ(side.side_boundary, 3u);
  ASSERT_EQ(side.history.size(), 4u);
  EXPECT_EQ(side.history[0], Message::user_text("H"));  // the image went with the kept side message
  EXPECT_EQ(side.history[3], s.history[2]);
  // With false the side question is not kept, so the summary message has to carry the image
  // itself: one text and one image.
  auto manual = s.compacted_history("H", {img}, false);
  EXPECT_EQ(manual.history.size(), 3u);
  EXPECT_EQ(manual.history[0].user()->content.size(), 2u);
}

}  // namespace
}  // namespace dovek_core::session
