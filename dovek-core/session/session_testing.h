#pragma once

// A session with a transcript writer in a temporary state root, for the session's tests. The
// fixture's members are compiled once, in session_testing.cpp.

#include <concepts>
#include <memory>
#include <vector>

#include "dovek-core/session/chat_session.h"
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

// A session on the default configuration, without a writer, for tests that need no temporary home.
ChatSession default_session();

// The lines of the session's transcript, as the reader loads them.
std::vector<dovek_session_store::format::SessionItem> records(const ChatSession& s);

// A session resumed, on `config`, from the transcript that `s` wrote.
std::expected<ChatSession, DovekError> resume_from_transcript(const dovek_config::Config& config, const ChatSession& s);

// Every session test runs on a temporary home.
template <class Base>
requires std::same_as<Base, dovek_testing::TempHomeTest>
using SessionTestOn = SessionTest;

}  // namespace dovek_core::session::test_support
