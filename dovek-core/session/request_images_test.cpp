/*
 * Builds requests from hand-made histories and checks how many images keep their pixels under a
 * given capacity, model name and image setting, and where the image directory note lands. The
 * helpers produce messages with one text followed by n images and count the image parts left in
 * the finished request. The history is passed as an argument, so nothing has to be committed to
 * the session first.
 */
#include <gtest/gtest.h>

#include "dovek-core/session/session_testing.h"
#include "formats/base64.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace wire = dovek_core::gateway::wire;

// One fixture for the request tests of both files.
using RequestTest = test_support::SessionTest;

ChatSession with_base_prompt(ChatSession s) {
  s.system_prompt = "BASE";
  return s;
}

// The length 12 spans the whole literal, eight bytes and four zero digits, and must follow it if
// it changes.
std::string png_b64() { return dovek_formats::base64::encode(std::string("\x89PNG\r\n\x1a\n0000", 12)); }

size_t count_images(const ChatRequest& r) {
  size_t n = 0;
  for (const auto& m : r.messages) {
    // Content held as a plain string carries no image parts and is passed over.
    if (const auto* parts = std::get_if<std::vector<wire::ContentPart>>(&m.content)) {
      for (const auto& p : *parts) n += std::holds_alternative<wire::ImagePart>(p.value);
    }
  }
  return n;
}

msg::Message image_message(size_t n, msg::ImageMediaType type = msg::ImageMediaType::PNG) {
  msg::UserMessage u{{msg::Text{"images"}}};
  for (size_t i = 0; i < n; ++i)
    u.content.push_back(msg::Image{png_b64(), msg::DataFormat::Base64, type, std::nullopt});
  return Message{std::move(u)};
}

TEST_F(RequestTest, ImageAllowance) {
  ChatSession s = with_base_prompt(plain_session());
  std::vector<Message> history{image_message(33)};
  // Unresolved capacity: 32 keep their pixels, the oldest becomes the note; max_tokens stays absent.
  ChatRequest unresolved = s.build_request_with_history({}, false, history);
  EXPECT_EQ(count_images(unresolved), 32u);
  EXPECT_EQ(unresolved.max_tokens, std::nullopt);
  // Index 0 is the system message with BASE. The omitted image keeps its place after the text, so
  // its note is parts[1].
  const auto& parts = std::get<std::vector<wire::ContentPart>>(unresolved.messages[1].content);
  EXPECT_EQ(std::get<wire::TextPart>(parts[0].value).text, "images");
  EXPECT_NE(std::get<wire::TextPart>(parts[1].value).text.find("[Pixels omitted"), std::string::npos);

  s.capacity = ModelCapacity{200'000, 64'000};
  ChatRequest resolved = s.build_request_with_history({}, false, history);
  EXPECT_EQ(resolved.max_tokens, 64'000u);
  // 63,000 / 16,384 is about 3.8, and only whole images count.
  EXPECT_EQ(count_images(resolved), 3u);  // (126,000 / 2) / 16,384

  // The capacity is still set here, so the flag brings the count to zero whatever the budget
  // allows.
  s.accepts_images = false;
  EXPECT_EQ(count_images(s.build_request_with_history({}, false, history)), 0u);
}

TEST_F(RequestTest, GrokGetsNoWebpOrGif) {
  ChatSession s = with_base_prompt(plain_session());
  s.model = "grok-4";
  std::vector<Message> history{image_message(1, msg::ImageMediaType::WEBP), image_message(1, msg::ImageMediaType::GIF),
                               image_message(1, msg::ImageMediaType::PNG)};
  EXPECT_EQ(count_images(s.build_request_with_history({}, false, history)), 1u);
}

TEST_F(RequestTest, ImageDirectoryNoteWhenTheHistoryHoldsImages) {
  ChatSession s = session_with_writer();
  // Without a system prompt the user message comes first, at index 0, and opens with the
  // environment text.
  s.system_prompt.reset();
  s.environment_context = "ENV";
  std::vector<Message> history{image_message(1)};
  ChatRequest req = s.build_request_with_history({}, false, history);
  const auto& parts = std::get<std::vector<wire::ContentPart>>(req.messages[0].content);
  std::string first = std::get<wire::TextPart>(parts[0].value).text;
  EXPECT_TRUE(first.starts_with("ENV\n\nSession image directory: "));
  EXPECT_NE(first.find(".images. Use view_image here"), std::string::npos);
}

}  // namespace
}  // namespace dovek_core::session
