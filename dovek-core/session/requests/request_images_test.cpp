/*
 * Checks where a request places the history's images, how many keep their pixels and which give
 * way to a note. Some cases commit turns to a session, others pass in a made-up history, and the
 * last compares the history after each commit with a full bounding walk.
 */
#include <gtest/gtest.h>

#include "dovek-core/session/budget/image_retention.h"
#include "dovek-core/session/requests/request_testing.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace wire = dovek_core::gateway::wire;

using namespace test_support;

TEST_F(RequestTest, ToolImagesFollowTheToolMessagesInOneUserMessage) {
  ChatSession s = with_base_prompt(plain_session());
  // Without a system prompt the assistant message is message 0.
  s.system_prompt.reset();
  s.commit_assistant("", {}, {call("a", "view_image"), call("b", "view_image")}, /*stopped_early=*/false,
                     /*dispatch=*/nullptr);
  s.commit_tool_result("a", image_outcome("one"));
  s.commit_tool_result("b", image_outcome("two"));
  s.append_user_message(UserInput::text_only("what do you see"));
  ChatRequest req = s.build_request_with_history({}, false, s.history);
  // One assistant message, two tool messages and one user message. The images wait through both
  // results, and the question then joins them as the third part.
  ASSERT_EQ(req.messages.size(), 4u);
  EXPECT_EQ(req.messages[0].content, wire::MessageContent(std::string()));
  EXPECT_EQ(req.messages[0].tool_calls->size(), 2u);
  EXPECT_EQ(req.messages[1].tool_call_id, "a");
  EXPECT_EQ(req.messages[2].tool_call_id, "b");
  const auto& parts = std::get<std::vector<wire::ContentPart>>(req.messages[3].content);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<wire::ImagePart>(parts[0].value));
  EXPECT_TRUE(std::holds_alternative<wire::ImagePart>(parts[1].value));
  EXPECT_EQ(std::get<wire::TextPart>(parts[2].value).text, "what do you see");
}

TEST_F(RequestTest, ImageAllowance) {
  ChatSession s = with_base_prompt(plain_session());
  std::vector<Message> history{image_message(33)};
  // Unresolved capacity: 32 keep their pixels, the oldest becomes the note; max_tokens stays absent.
  ChatRequest unresolved = s.build_request_with_history({}, false, history);
  EXPECT_EQ(count_images(unresolved), 32u);
  EXPECT_EQ(unresolved.max_tokens, std::nullopt);
  // Index 1, because the system prompt is message 0. The walk starts at the newest image, so the
  // one left out comes first after the text.
  const auto& parts = std::get<std::vector<wire::ContentPart>>(unresolved.messages[1].content);
  EXPECT_EQ(std::get<wire::TextPart>(parts[0].value).text, "images");
  EXPECT_NE(std::get<wire::TextPart>(parts[1].value).text.find("[Pixels omitted"), std::string::npos);

  // Half of the limit is 63,000 tokens: three images take 49,152 and a fourth would need 65,536.
  // The same history serves each build, since only the request's own messages are changed.
  s.capacity = ModelCapacity{200'000, 64'000};
  ChatRequest resolved = s.build_request_with_history({}, false, history);
  EXPECT_EQ(resolved.max_tokens, 64'000u);
  EXPECT_EQ(count_images(resolved), 3u);  // (126,000 / 2) / 16,384

  s.accepts_images = false;
  EXPECT_EQ(count_images(s.build_request_with_history({}, false, history)), 0u);
}

TEST_F(RequestTest, GrokGetsNoWebpOrGif) {
  ChatSession s = with_base_prompt(plain_session());
  s.model = "grok-4";
  // Three images are far below the count limit, so the format rule is what drops two of them.
  std::vector<Message> history{image_message(1, msg::ImageMediaType::WEBP), image_message(1, msg::ImageMediaType::GIF),
                               image_message(1, msg::ImageMediaType::PNG)};
  EXPECT_EQ(count_images(s.build_request_with_history({}, false, history)), 1u);
}

TEST_F(RequestTest, ImageDirectoryNoteWhenTheHistoryHoldsImages) {
  ChatSession s = session_with_writer();
  // Makes the user message message 0. The environment text and its note merge ahead of the
  // history's text, so they open the first part.
  s.system_prompt.reset();
  s.environment_context = "ENV";
  std::vector<Message> history{image_message(1)};
  ChatRequest req = s.build_request_with_history({}, false, history);
  const auto& parts = std::get<std::vector<wire::ContentPart>>(req.messages[0].content);
  std::string first = std::get<wire::TextPart>(parts[0].value).text;
  EXPECT_TRUE(first.starts_with("ENV\n\nSession image directory: "));
  EXPECT_NE(first.find(".images. Use view_image here"), std::string::npos);
}

// Rewinds and rollbacks between commits leave each commit's history as the whole walk bounds it.
TEST_F(RequestTest, CommitsBoundImagesLikeTheWholeWalkAcrossRewinds) {
  ChatSession s = plain_session();
  // The steps of 7, 11 and 5 make the changes meet in different ways: at i = 38 and i = 115 the
  // truncation also cuts off the picture sent just before.
  for (int i = 0; i < 120; ++i) {
    std::string id = "c" + std::to_string(i);
    s.commit_assistant("", {}, {call(id, "view_image")}, /*stopped_early=*/false, /*dispatch=*/nullptr);
    s.commit_tool_result(id, image_outcome("shot " + std::to_string(i)));
    if (i % 7 == 3) {
      // A text message taken back and sent again with a picture, at the same place.
      s.append_user_message(UserInput::text_only("oops " + std::to_string(i)));
      s.complete_turn_without_assistant();
      s.rollback_user();
      UserInput again = UserInput::text_only("look " + std::to_string(i));
      again.images.push_back({std::string("\x89PNG\r\n\x1a\n0000", 12), "image/png", std::nullopt, std::nullopt});
      s.append_user_message(std::move(again));
    }
    if (i % 11 == 5) s.truncate_to(s.history.size() - 5);
    if (i % 5 == 0) s.append_user_message(UserInput::text_only("more " + std::to_string(i)));
    s.complete_turn_without_assistant();
    // A full walk over a copy must change nothing; an image that a commit kept beyond the bounds
    // would show up as a difference.
    std::vector<Message> whole = s.history;
    image_retention::bound_history(whole);
    ASSERT_EQ(s.history, whole) << i;
  }
  // The comparison above would also pass with too few images. After 120 tool images the budget has
  // to be full.
  size_t kept = 0;
  for (const auto& item : media::retained_media(s.history)) kept += std::holds_alternative<msg::Image>(item);
  EXPECT_EQ(kept, image_retention::kImageCountBudget);
}

}  // namespace
}  // namespace dovek_core::session
