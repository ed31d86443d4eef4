#pragma once

// The fixture of the session title tests: a saved session whose model is a fake gateway, with
// scripted credentials; compiled once for the test sources that share it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/runtime.h"
#include "config/config.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/runtime_testing.h"
#include "dovek-runtime/session_title.h"
#include "log/log.h"
#include "session-store/overlay.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"

namespace dovek_runtime::session_title_testing {

inline constexpr std::string_view kAccount = "https://issuer.test\nuser-1";

// A streamed answer with this content.
dovek_testing::GatewayReply answer(std::string_view content);
dovek_testing::GatewayReply title_answer();
dovek_testing::GatewayReply expired();
// Appends a user message with this text to the session's history.
void push_user_text(dovek_core::session::ChatSession& session, std::string text);
// Sets the title in the overlay of this transcript, as a person renaming the session would.
void set_title(const std::filesystem::path& transcript, std::string title);

class SessionTitleTest : public dovek_testing::TempHomeTest {
 protected:
  SessionTitleTest();
  ~SessionTitleTest() override;

  dovek_core::session::ChatSession saved_session();
  std::optional<session_title::PendingTitle> prepare(std::string text = "please fix the parser");
  void start_and_wait(std::optional<session_title::PendingTitle> pending);
  dovek_session_store::overlay::SessionOverlay overlay();
  void write_overlay(const dovek_session_store::overlay::SessionOverlay& o);
  std::vector<std::vector<std::pair<std::string, std::string>>> title_events();
  size_t model_requests();
  std::string label();

  dovek_async::Runtime runtime{2, 2};
  dovek_testing::FakeGateway gateway;
  std::shared_ptr<test_support::ScriptedCredentials> creds;
  dovek_config::Config config;
  dovek_core::session::ChatSession session;
  std::shared_ptr<session_title::SessionTitle> title;
  dovek_log::Capture log;
};

}  // namespace dovek_runtime::session_title_testing
