/*
 * Checks what a session's state turns into when it becomes a chat request: the order of messages,
 * the choice of tools, the answer limit, the image limits and the encoded body. Tests fill a
 * session through its append and commit calls, or hand in a separate history, then build the
 * request and look at its fields or its encoded bytes. Two whole bodies are held against golden
 * files, and borrowed texts are also checked by address. Commit order matters, because tool
 * results refer by id to calls committed before them.
 */
#include <gtest/gtest.h>

#include "dovek-core/gateway/chat/envelope.h"
#include "dovek-core/session/context_budget.h"
#include "dovek-core/session/environment_context.h"
#include "dovek-core/session/image_retention.h"
#include "dovek-core/session/session_testing.h"
#include "formats/base64.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace wire = dovek_core::gateway::wire;
using dovek_execution_contracts::outcome::ToolOutcome;
using dovek_formats::json::Object;
using dovek_formats::json::Value;

class RequestTest : public test_support::SessionTest {
 protected:
  // A short known system prompt stands in messages[0] unless a test resets it.
  ChatSession small_session() {
    ChatSession s = plain_session();
    s.system_prompt = "BASE";
    return s;
  }
};

ToolDefinition tool(std::string name) {
  return ToolDefinition{std::move(name), "does " + name.substr(0, 1),
                        Value(Object{{"type", "object"}, {"properties", Value(Object{})}})};
}

msg::ToolCall call(std::string id, std::string name) {
  return msg::ToolCall{std::move(id), {std::move(name), Value(Object{{"path", "a.txt"}})}};
}

// The added line feed is part of the comparison, so a golden file ends with one.
std::string body(const ChatRequest& r) { return dovek_core::gateway::chat::envelope::encode(r).value() + "\n"; }

std::string png_b64() { return dovek_formats::base64::encode(std::string("\x89PNG\r\n\x1a\n0000", 12)); }

// The outcome holds the raw image bytes, while png_b64 gives the encoded form that a history
// message stores.
ToolOutcome image_outcome(std::string text) {
  ToolOutcome o = ToolOutcome::ok(std::move(text));
  o.images.push_back(
      {"image/png", dovek_execution_contracts::outcome::share(std::string("\x89PNG\r\n\x1a\n0000", 12)), std::nullopt});
  return o;
}

TEST_F(RequestTest, MainConversationBody) {
  ChatSession s = small_session();
  s.system_supplement = "SUPPLEMENT";
  s.context_blocks = "CTX";
  s.memory_context = "MEMORY";
  // The angle brackets in the first path must reach the body as entities.
  s.environment_context =
      environment_context::EnvironmentContext{"/w<1>", "/w", true, "bash", "2026-01-02", "UTC"}.render();
  s.nested_instructions = "NESTED";
  // With no capacity set, the effort decides the answer limit: max_tokens is 64,000 below, and is
  // absent in the side conversation test, which sets neither.
  s.set_effort(ReasoningEffort::High);
  s.append_user_message(UserInput::text_only("fix it"));
  msg::Reasoning r;
  r.id = "rs";
  r.content.push_back({dovek_session_store::content::ReasoningTextPart{"hmm", "sig"}});
  // c1 is never answered, and c3 further down ends the history without a result, so the body
  // covers unanswered calls in both places.
  s.commit_assistant("looking", {r}, {call("c2", "read_file"), call("c1", "grep")}, false, nullptr);
  s.commit_tool_result("c2", image_outcome("contents"));
  s.append_user_message(UserInput::text_only("and then?"));
  s.commit_assistant("", {}, {call("c3", "read_file")}, false, nullptr);
  // Plan mode is off, so propose_plan is left out of the tools sent.
  ChatRequest req =
      s.build_request_with_history({tool("read_file"), tool("update_plan"), tool("propose_plan")}, false, s.history);
  EXPECT_EQ(req.max_tokens, 64000u);
  EXPECT_TRUE(dovek_testing::matches_golden("dovek-core/session/testdata/main_request.json", body(req)));
}

// A request for the stream borrows whole texts from the history instead of copying a long
// conversation, and sends the same bytes.
TEST_F(RequestTest, LentRequestSendsTheSameBytesWithoutCopyingTheHistory) {
  ChatSession s = small_session();
  s.capacity = ModelCapacity{1'000'000, 8'000};
  s.append_user_message(UserInput::text_only("fix it"));
  s.commit_assistant("looking", {}, {call("c1", "read_file"), call("c2", "grep"), call("c3", "read_file")}, false,
                     nullptr);
  // Quotes and a line feed need JSON escapes, so equal bodies also show that borrowed texts are
  // escaped like owned ones.
  s.commit_tool_result("c1", ToolOutcome::ok(std::string(16 * 1024, 'o') + R"("quoted")" + "\n"));
  s.commit_tool_result("c2", image_outcome("with a picture"));
  // c3 has no result: it is closed as interrupted.
  s.append_user_message(UserInput::text_only("and then?"));
  s.commit_assistant("short answer", {}, {}, false, nullptr);
  const std::vector<ToolDefinition> tools{tool("read_file")};

  ChatRequest owned = s.build_request_with_history(tools, false, s.history);
  ChatRequest lent = s.build_request_with_history(tools, false, s.history, true);
  EXPECT_EQ(body(lent), body(owned));
  EXPECT_EQ(context_budget::estimate_request(lent).value(), context_budget::estimate_request(owned).value());

  // Has to point at the string stored in the history, not at a copy, because its address is
  // compared below.
  const std::string* output = nullptr;
  for (const auto& m : s.history) {
    if (!m.user()) continue;
    for (const auto& c : m.user()->content) {
      const auto* r = std::get_if<msg::ToolResult>(&c);
      if (r && r->id == "c1") output = &std::get<msg::Text>(r->content.front()).text;
    }
  }
  ASSERT_NE(output, nullptr);
  size_t borrowed = 0;
  for (const auto& m : lent.messages) {
    if (const auto* t = std::get_if<wire::LentText>(&m.content)) {
      ++borrowed;
      // The long output has 16,384 + 8 + 1 = 16,393 characters, a length no other text here has,
      // so the size picks it out. The same data address means that the text was borrowed.
      if (t->text.size() == output->size()) EXPECT_EQ(t->text.data(), output->data());
    }
  }
  EXPECT_GE(borrowed, 2u);  // the long tool output and the plain answer

  // Must run before the history is cleared: borrowed texts point into it and would dangle
  // afterwards.
  wire::own_texts(lent.messages);
  for (const auto& m : lent.messages) EXPECT_FALSE(std::holds_alternative<wire::LentText>(m.content));
  std::string expected = body(owned);
  s.history.clear();
  EXPECT_EQ(body(lent), expected);
}

TEST_F(RequestTest, SideConversationBodyHasNoGoalTools) {
  ChatSession s = ChatSession::into_side_conversation(small_session());
  // The two messages are the pair that opens a side conversation, so the boundary is the index of
  // the first message asked there.
  EXPECT_EQ(s.history.size(), 2u);
  EXPECT_EQ(s.side_boundary, 2u);
  s.append_user_message(UserInput::text_only("quick question"));
  ChatRequest req = s.build_request_with_history({tool("read_file")}, true, s.history);
  EXPECT_EQ(req.max_tokens, std::nullopt);
  EXPECT_TRUE(dovek_testing::matches_golden("dovek-core/session/testdata/side_request.json", body(req)));
}

TEST_F(RequestTest, ToolImagesFollowTheToolMessagesInOneUserMessage) {
  ChatSession s = small_session();
  // Removing the prompt puts the assistant message at index 0, which the indexes below rely on.
  s.system_prompt.reset();
  s.commit_assistant("", {}, {call("a", "view_image"), call("b", "view_image")}, false, nullptr);
  s.commit_tool_result("a", image_outcome("one"));
  // The tool messages stay next to each other and the images wait behind them: the order is
  // assistant, tool a, tool b, then one user message with image, image, text.
  s.commit_tool_result("b", image_outcome("two"));
  s.append_user_message(UserInput::text_only("what do you see"));
  ChatRequest req = s.build_request_with_history({}, false, s.history);
  ASSERT_EQ(req.messages.size(), 4u);
  // An assistant turn with tool calls but no words is sent with an empty string as its content.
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

TEST_F(RequestTest, PlanModeChoosesBetweenThePlanTools) {
  ChatSession s = small_session();
  auto names = [](const ChatRequest& r) {
    std::vector<std::string> out;
    for (const auto& t : *r.tools) out.push_back(t.name);
    return out;
  };
  std::vector<ToolDefinition> tools{tool("update_plan"), tool("propose_plan"), tool("create_goal")};
  // The session adds its own three goal tools to those passed in, and the result is ordered by
  // name. The create_goal handed in is not merged with the added one, so the name occurs twice.
  // The flag decides whether propose_plan or update_plan stays.
  EXPECT_EQ(names(s.build_request_with_history(tools, true, s.history)),
            (std::vector<std::string>{"create_goal", "create_goal", "get_goal", "propose_plan", "update_goal"}));
  EXPECT_EQ(names(s.build_request_with_history(tools, false, s.history)),
            (std::vector<std::string>{"create_goal", "create_goal", "get_goal", "update_goal", "update_plan"}));
}

size_t count_images(const ChatRequest& r) {
  size_t n = 0;
  for (const auto& m : r.messages) {
    if (const auto* parts = std::get_if<std::vector<wire::ContentPart>>(&m.content)) {
      for (const auto& p : *parts) n += std::holds_alternative<wire::ImagePart>(p.value);
    }
  }
  return n;
}

msg::Message image_message(size_t n, msg::ImageMediaType type = msg::ImageMediaType::PNG) {
  msg::UserMessage u{{msg::Text{"images"}}};
  // The images follow the text, so the first of them is parts[1].
  for (size_t i = 0; i < n; ++i)
    u.content.push_back(msg::Image{png_b64(), msg::DataFormat::Base64, type, std::nullopt});
  return Message{std::move(u)};
}

TEST_F(RequestTest, ImageAllowance) {
  ChatSession s = small_session();
  // 33 is one more than the number of images kept while the capacity is unknown.
  std::vector<Message> history{image_message(33)};
  // Unresolved capacity: 32 keep their pixels, the oldest becomes the note; max_tokens stays absent.
  ChatRequest unresolved = s.build_request_with_history({}, false, history);
  EXPECT_EQ(count_images(unresolved), 32u);
  EXPECT_EQ(unresolved.max_tokens, std::nullopt);
  const auto& parts = std::get<std::vector<wire::ContentPart>>(unresolved.messages[1].content);
  EXPECT_EQ(std::get<wire::TextPart>(parts[0].value).text, "images");
  EXPECT_NE(std::get<wire::TextPart>(parts[1].value).text.find("[Pixels omitted"), std::string::npos);

  // Once the capacity is known, the answer limit comes from it and the image count falls from 32
  // to 3, by whole-number division.
  s.capacity = ModelCapacity{200'000, 64'000};
  ChatRequest resolved = s.build_request_with_history({}, false, history);
  EXPECT_EQ(resolved.max_tokens, 64'000u);
  EXPECT_EQ(count_images(resolved), 3u);  // (126,000 / 2) / 16,384

  s.accepts_images = false;
  EXPECT_EQ(count_images(s.build_request_with_history({}, false, history)), 0u);
}

TEST_F(RequestTest, GrokGetsNoWebpOrGif) {
  ChatSession s = small_session();
  // The model name decides here: WEBP and GIF are removed, and the PNG stays.
  s.model = "grok-4";
  std::vector<Message> history{image_message(1, msg::ImageMediaType::WEBP), image_message(1, msg::ImageMediaType::GIF),
                               image_message(1, msg::ImageMediaType::PNG)};
  EXPECT_EQ(count_images(s.build_request_with_history({}, false, history)), 1u);
}

TEST_F(RequestTest, EnvironmentContextEscapes) {
  // The five characters that XML has predefined entities for appear in the path. The ampersand has
  // to be replaced without touching the entities made from the others, and an absent time zone
  // leaves no line.
  environment_context::EnvironmentContext e{"/a<b>&'\"", "/a", false, "zsh", "2026-01-01", std::nullopt};
  EXPECT_EQ(e.render(),
            "<environment_context>\n  <cwd>/a&lt;b&gt;&amp;&apos;&quot;</cwd>\n  <workspace_root>/a</workspace_root>\n"
            "  <is_git_repository>false</is_git_repository>\n  <shell>zsh</shell>\n"
            "  <current_date>2026-01-01</current_date>\n</environment_context>");
}

TEST_F(RequestTest, ImageDirectoryNoteWhenTheHistoryHoldsImages) {
  ChatSession s = session_with_writer();
  s.system_prompt.reset();
  s.environment_context = "ENV";
  std::vector<Message> history{image_message(1)};
  ChatRequest req = s.build_request_with_history({}, false, history);
  const auto& parts = std::get<std::vector<wire::ContentPart>>(req.messages[0].content);
  // The environment text and the directory note share one text part, separated by a blank line.
  std::string first = std::get<wire::TextPart>(parts[0].value).text;
  EXPECT_TRUE(first.starts_with("ENV\n\nSession image directory: "));
  EXPECT_NE(first.find(".images. Use view_image here"), std::string::npos);
}

}  // namespace
}  // namespace dovek_core::session
