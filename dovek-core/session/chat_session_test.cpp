/*
 * Checks how a chat session is set up from configuration and how its model, effort, purpose and
 * side boundary change afterwards. The tests edit the shared config first and then build a session
 * from it, since the provider and serving mode are fixed at creation. Sessions made with a writer
 * also expose the pending header and the stored records.
 */
#include "dovek-core/session/chat_session.h"

#include <gtest/gtest.h>

#include <limits>

#include "config/config.h"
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

class ChatSessionTest : public test_support::SessionTest {};
using test_support::records;

TEST_F(ChatSessionTest, CreationFromConfiguration) {
  // A URL of blanks counts as unset, so the session falls back to the default agents address
  // checked below.
  config.development.managed_agents_url = "   ";
  config.service_tier = ServingMode::Fast;
  ChatSession s = plain_session();
  EXPECT_EQ(s.provider_name, "velmora");
  EXPECT_EQ(s.provider_base_url, config.development.api_url);
  EXPECT_FALSE(s.ollama);
  EXPECT_EQ(s.serving_mode, ServingMode::Fast);
  EXPECT_EQ(s.managed_agents_url, "https://agents.velmora.dev");
  EXPECT_EQ(s.system_prompt, std::string(dovek_prompt()));
  EXPECT_TRUE(dovek_prompt().starts_with("You are Velmora Dovek, a coding assistant"));

  config.model_providers["local"] = {dovek_config::ModelProviderKind::Ollama, "http://127.0.0.1:11434"};
  config.default_model_provider = "local";
  ChatSession o = plain_session();
  EXPECT_TRUE(o.ollama);
  // The config still asks for Fast here, but a session on an Ollama provider comes out as
  // Standard.
  EXPECT_EQ(o.serving_mode, ServingMode::Standard);

  config.default_model_provider = "missing";
  auto bad = ChatSession::create(config, "t");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("unknown model provider 'missing'"), std::string::npos);
}

TEST_F(ChatSessionTest, EffortIsForcedForTwoModels) {
  struct Case {
    std::string model;
    ReasoningEffort expected;
  };
  for (const auto& c : std::vector<Case>{{"chat-model-fast", ReasoningEffort::None},
                                         {"chat-model-smart", ReasoningEffort::Low},
                                         {"other", ReasoningEffort::High}}) {
    ChatSession s = plain_session();
    s.model = c.model;
    s.set_effort(ReasoningEffort::High);
    EXPECT_EQ(s.effort, c.expected) << c.model;
  }
  ChatSession s = plain_session();
  // No set_effort call is made on this session, so the switch has to apply the forced effort
  // itself.
  ASSERT_TRUE(s.switch_model("chat-model-smart"));
  EXPECT_EQ(s.effort, ReasoningEffort::Low);
}

TEST_F(ChatSessionTest, SwitchModel) {
  ChatSession s = session_with_writer();
  s.set_effort(ReasoningEffort::High);
  // Switching to the current model must change nothing: the writer stays unmaterialized and the
  // chosen effort survives.
  ASSERT_TRUE(s.switch_model(s.model));
  EXPECT_FALSE(s.writer->is_materialized());
  EXPECT_EQ(s.effort, ReasoningEffort::High);

  // A reply made of reasoning alone is the edge case: the switch drops the reasoning and leaves an
  // assistant message with empty text in its place.
  msg::Reasoning r;
  s.commit_assistant("", {r}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr);
  s.capacity = ModelCapacity{1000, 100};
  s.context_budget.calibration = std::pair<uint64_t, uint64_t>{2, 1};
  ASSERT_TRUE(s.switch_model("m2"));
  EXPECT_EQ(s.history.back(), Message::assistant_text(""));
  EXPECT_FALSE(s.capacity);
  EXPECT_FALSE(s.context_budget.calibration);
  EXPECT_FALSE(s.effort);
  EXPECT_EQ(records(s).back().get<fmt::ItemKind::ModelChanged>().model, "m2");
}

TEST_F(ChatSessionTest, InitializeProfile) {
  ChatSession none = plain_session();
  EXPECT_EQ(none.initialize_profile(SessionPurpose::Ask).error().message(),
            "malformed session header: Attach a fresh writer before selecting session purpose");

  ChatSession s = session_with_writer();
  ASSERT_TRUE(s.initialize_profile(SessionPurpose::Ask));
  EXPECT_EQ(s.system_prompt, std::string(ask_prompt()));
  // The purpose goes into the header that is still pending, which is why a writer is needed first
  // and why the choice is refused once the header is saved.
  EXPECT_EQ(s.writer->pending_meta()->profile, fmt::SessionProfile::Ask);
  EXPECT_EQ(s.initialize_profile(SessionPurpose::Dovek).error().message(),
            "malformed session header: Session purpose is immutable after initialization");

  ChatSession saved = session_with_writer();
  ASSERT_TRUE(saved.writer->materialize());
  EXPECT_EQ(saved.initialize_profile(SessionPurpose::Ask).error().message(),
            "malformed session header: Cannot change a saved session purpose");

  ChatSession busy = session_with_writer();
  busy.history.push_back(Message::user_text("x"));
  EXPECT_EQ(busy.initialize_profile(SessionPurpose::Ask).error().message(),
            "malformed session header: Session purpose is immutable after initialization");
}

TEST_F(ChatSessionTest, CredentialIdentityIsTheTokensDigest) {
  ChatSession s = plain_session();
  s.set_jwt("");
  auto id = s.credential_identity();
  std::string hex;
  // The high half of each byte comes first, so 0xaf becomes "af" and the string can be compared
  // with the hex digest.
  for (uint8_t b : id) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  EXPECT_EQ(hex, dovek_formats::sha256_hex(""));
}

TEST_F(ChatSessionTest, SideConversationKeepsBoundary) {
  ChatSession s = ChatSession::new_side_conversation(config, "t", SessionPurpose::Ask).value();
  EXPECT_EQ(s.history.size(), 2u);
  // The two opening messages put the boundary at 2. After one question, one answer and the start
  // of the next turn result it stands at 4, past the finished exchange.
  EXPECT_EQ(s.side_boundary, 2u);
  EXPECT_EQ(s.system_prompt, std::string(ask_prompt()));
  s.append_user_message(UserInput::text_only("q"));
  s.commit_assistant("a", {}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr);
  s.begin_turn_result();
  EXPECT_EQ(s.side_boundary, 4u);
}

}  // namespace
}  // namespace dovek_core::session
