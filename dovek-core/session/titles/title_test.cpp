#include "dovek-core/session/titles/title.h"

#include <gtest/gtest.h>

#include "dovek-core/session/session_testing.h"
#include "testing/temp_home.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace wire = dovek_core::gateway::wire;

class TitleTest : public test_support::SessionTest {};

TEST(ParseTitle, AcceptsAndRejects) {
  EXPECT_EQ(title::parse_title("  {\"title\":\"  Fix the parser  \"}\n").value(), "Fix the parser");
  EXPECT_EQ(title::parse_title("[\"Array form\"]").value(), "Array form");
  EXPECT_EQ(title::parse_title("{\"title\":\"" + std::string(60, 'a') + "\"}").value(), std::string(60, 'a'));
  for (std::string bad :
       {"{\"title\":\"" + std::string(61, 'a') + "\"}", std::string("{\"title\":\"a\",\"x\":1}"),
        std::string("{\"title\":\"a\",\"title\":\"b\"}"), std::string("{}"), std::string("{\"title\":3}"),
        std::string("{\"title\":\"a\"} extra"), std::string("{\"title\":\"a\\tb\"}"),
        std::string("{\"title\":\"a\\nb\"}"), std::string("{\"title\":\"   \"}"),
        std::string("{\"title\":\"key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789\"}")}) {
    auto r = title::parse_title(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "invalid generated session title") << bad;
  }
}

TEST(ParseSuggestion, AcceptsAndRejects) {
  EXPECT_EQ(suggestion::parse_suggestion(" {\"suggestion\":\"  run the tests  \"} "), "run the tests");
  EXPECT_EQ(suggestion::parse_suggestion("{\"suggestion\":\"" + std::string(240, 'b') + "\"}"), std::string(240, 'b'));
  for (std::string none :
       {std::string("{\"suggestion\":null}"), std::string("{\"suggestion\":3}"), std::string("{\"suggestion\":{}}"),
        std::string("{\"suggestion\":\"a\\n\"}"), std::string("{\"suggestion\":\"a\\u2028b\"}"),
        "{\"suggestion\":\"" + std::string(241, 'b') + "\"}", std::string("{\"suggestion\":\"a\",\"more\":1}"),
        std::string("{}"), std::string("not json"), std::string("{\"suggestion\":\"  \"}")}) {
    EXPECT_EQ(suggestion::parse_suggestion(none), std::nullopt) << none;
  }
}

TEST_F(TitleTest, TitleRequestSendsTheFirst1024Characters) {
  ChatSession s = plain_session();
  std::string first;
  for (int i = 0; i < 5000; ++i) first += "\xc3\xa9";
  PreparedRequest p = s.title_request(first);
  ASSERT_EQ(p.request.messages.size(), 2u);
  EXPECT_EQ(std::get<std::string>(p.request.messages[0].content), title::kTitlePrompt);
  EXPECT_EQ(std::get<std::string>(p.request.messages[1].content).size(), 2048u);
  EXPECT_EQ(p.request.max_tokens, 2048u);
  EXPECT_FALSE(p.request.include_usage);
  EXPECT_EQ(p.base_url, s.provider_base_url);
}

TEST_F(TitleTest, SuggestionRequestLabelsAttachments) {
  ChatSession s = plain_session();
  msg::Image img{"QUJD", msg::DataFormat::Base64, msg::ImageMediaType::PNG, std::nullopt};
  s.history.push_back(Message{msg::UserMessage{{msg::Text{"look"}, img, img}}});
  s.history.push_back(Message::assistant_text("ok"));
  s.history.push_back(Message{msg::UserMessage{
      {msg::Text{"and this"}, msg::Document{"JVBERg==", msg::DataFormat::Base64, std::nullopt,
                                            dovek_formats::json::Value(dovek_formats::json::Object{
                                                {"filename", "a.pdf"}, {"mime", "application/pdf"}})}}}});
  auto p = s.suggestion_request();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->request.messages.size(), 2u);
  EXPECT_EQ(std::get<std::string>(p->request.messages[0].content), suggestion::kSuggestionPrompt);
  const auto& parts = std::get<std::vector<wire::ContentPart>>(p->request.messages[1].content);
  ASSERT_EQ(parts.size(), 7u);
  const std::string& data = std::get<wire::TextPart>(parts[0].value).text;
  EXPECT_TRUE(data.starts_with("<completed_conversation>\n["));
  for (const char* label : {"Conversation attachment 1", "Conversation attachment 2", "Conversation attachment 3"}) {
    EXPECT_NE(data.find(label), std::string::npos) << label;
  }
  EXPECT_EQ(std::get<wire::TextPart>(parts[5].value).text, "Conversation attachment 3");
  EXPECT_TRUE(std::holds_alternative<wire::FilePart>(parts[6].value));
  EXPECT_FALSE(p->request.tools);
  EXPECT_EQ(p->request.max_tokens, 2048u);

  ChatSession plain = plain_session();
  plain.history.push_back(Message::user_text("hi"));
  EXPECT_TRUE(std::holds_alternative<std::string>(plain.suggestion_request()->request.messages[1].content));
}

}  // namespace
}  // namespace dovek_core::session
