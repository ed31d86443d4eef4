/*
 * Sets up the saved session that the title tests run on and reads back what a title task left in
 * the overlay, the log and the gateway. The helpers work on the fixture's current `session` and
 * `title`, so a test that assigns a new one redirects prepare(), overlay() and label() with it. A
 * test queues its gateway replies first, then passes the result of prepare() to start_and_wait(),
 * and only then looks at the results.
 */
#include "dovek-runtime/session_title_testing.h"

#include <gtest/gtest.h>

#include "config/paths.h"
#include "dovek-runtime/credentials.h"

namespace dovek_runtime::session_title_testing {

using dovek_core::session::ChatSession;
using dovek_core::session::UserInput;
using dovek_testing::GatewayReply;
using session_title::PendingTitle;
using session_title::SessionTitle;

// The content is pasted into a JSON string unescaped, so quotes in it must arrive escaped:
// title_answer() passes {\"title\":...} and the client decodes {"title":"Fix the parser"}.
GatewayReply answer(std::string_view content) {
  return GatewayReply::sse({R"({"choices":[{"delta":{"content":")" + std::string(content) + R"("}}]})",
                            R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"});
}
GatewayReply title_answer() { return answer(R"({\"title\":\"Fix the parser\"})"); }
GatewayReply expired() { return GatewayReply::error(401, R"({"error":{"message":"expired"}})"); }

void push_user_text(ChatSession& session, std::string text) {
  session.history.push_back(mirel_core::completion::message::Message::user_text(std::move(text)));
}

void set_title(const std::filesystem::path& transcript, std::string title) {
  // Reads the overlay before writing it back so that its other fields survive, such as the
  // attempted mark of a task that is running.
  auto o = dovek_session_store::overlay::read_overlay(transcript).value();
  o.title = std::move(title);
  EXPECT_TRUE(dovek_session_store::overlay::write_overlay(transcript, o));
}

// Members are initialized in the order of their declaration. saved_session() uses the gateway and
// the config, so both must stay declared before the session.
SessionTitleTest::SessionTitleTest()
    : creds(std::make_shared<test_support::ScriptedCredentials>(std::string(kAccount))),
      config(dovek_config::Config::default_config()),
      session(saved_session()),
      title(std::make_shared<SessionTitle>()) {}

SessionTitleTest::~SessionTitleTest() = default;

ChatSession SessionTitleTest::saved_session() {
  auto s = ChatSession::create(config, "token-0").value();
  s.provider_base_url = gateway.base_url();
  auto paths = dovek_config::paths::Paths::from_root(state_root()).value();
  s.writer =
      dovek_session_store::writer::SessionWriter::create_for_model_target(paths, s.provider_name, s.model, home())
          .value();
  // Puts the transcript on disk, which a title task needs before it can claim the session in the
  // overlay.
  EXPECT_TRUE(s.writer->materialize());
  return s;
}

std::optional<PendingTitle> SessionTitleTest::prepare(std::string text) {
  return SessionTitle::prepare(title, session, UserInput::text_only(std::move(text)), creds, std::string(kAccount));
}

void SessionTitleTest::start_and_wait(std::optional<PendingTitle> pending) {
  // A fatal failure leaves only this helper; the calling test carries on with its own checks.
  ASSERT_TRUE(pending);
  test_support::start_title_and_wait(runtime, std::move(*pending), *title);
}

dovek_session_store::overlay::SessionOverlay SessionTitleTest::overlay() {
  return dovek_session_store::overlay::read_overlay(session.writer->path()).value();
}

void SessionTitleTest::write_overlay(const dovek_session_store::overlay::SessionOverlay& o) {
  ASSERT_TRUE(dovek_session_store::overlay::write_overlay(session.writer->path(), o));
}

std::vector<std::vector<std::pair<std::string, std::string>>> SessionTitleTest::title_events() {
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  // Other code logs into the same capture, so events are picked by target. The message becomes the
  // first pair, which lets a test compare an event as one list.
  for (const auto& e : log.events())
    if (e.target == "dovek_runtime::session_title") {
      auto fields = e.fields;
      fields.insert(fields.begin(), {"message", e.message});
      out.push_back(fields);
    }
  return out;
}

size_t SessionTitleTest::model_requests() { return gateway.requests_to("/v1/chat/completions").size(); }

std::string SessionTitleTest::label() { return session.writer->path().stem().string(); }

}  // namespace dovek_runtime::session_title_testing
