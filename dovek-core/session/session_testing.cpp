#include "dovek-core/session/session_testing.h"

#include "config/paths.h"

namespace dovek_core::session::test_support {

SessionTest::SessionTest() : config(dovek_config::Config::default_config()) {}
SessionTest::~SessionTest() = default;

ChatSession SessionTest::plain_session() { return ChatSession::create(config, "token").value(); }

ChatSession SessionTest::session_with_writer() {
  ChatSession s = plain_session();
  auto paths = dovek_config::paths::Paths::from_root(state_root()).value();
  s.writer =
      dovek_session_store::writer::SessionWriter::create_for_model_target(paths, s.provider_name, s.model, home())
          .value();
  return s;
}

}  // namespace dovek_core::session::test_support
