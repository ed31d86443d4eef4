#pragma once

// A session with a transcript writer in a temporary state root, for the session's tests. The
// fixture's members are compiled once, in session_testing.cpp.

#include <concepts>
#include <memory>
#include <optional>
#include <vector>

#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/turns/steering.h"
#include "testing/temp_home.h"

namespace dovek_core::session::test_support {

class SessionTest : public dovek_testing::TempHomeTest {
 protected:
  SessionTest();
  ~SessionTest() override;

 private:
  // Held apart so that the tests that only hand it on need not parse the whole configuration.
  std::unique_ptr<dovek_config::Config> config_;

 protected:
  dovek_config::Config& config;

  ChatSession plain_session();
  ChatSession session_with_writer();
};

// Steering input offered once: `waiting` is taken by the first ask. Records the commits and the
// ends it is told of; with `cancel_on_ask` the ask cancels `*cancel` first.
class SteeringSource : public steering::TurnInputSource {
 public:
  SteeringSource();
  ~SteeringSource() override;
  std::optional<UserInput> waiting;
  bool cancel_on_ask = false;
  dovek_execution_contracts::cancel::CancelToken* cancel = nullptr;
  std::vector<size_t> committed_at;
  std::vector<bool> finished_with;
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<UserInput>, DovekError>> next_input(
      ChatSession&, dovek_execution_contracts::cancel::CancelToken) override;
  void committed(size_t before) override;
  dovek_async::Async<void> finished(ChatSession&, UserInput, bool committed) override;
};

// A session on the default configuration, without a writer, for tests that need no temporary home.
ChatSession default_session();

// The lines of the session's transcript, as the reader loads them.
std::vector<dovek_session_store::format::SessionItem> records(const ChatSession& s);

// A session resumed, on `config`, from the transcript that `s` wrote.
[[nodiscard]] std::expected<ChatSession, DovekError> resume_from_transcript(const dovek_config::Config& config,
                                                                            const ChatSession& s);

// Every session test runs on a temporary home.
template <class Base>
requires std::same_as<Base, dovek_testing::TempHomeTest>
using SessionTestOn = SessionTest;

}  // namespace dovek_core::session::test_support
