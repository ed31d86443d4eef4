#pragma once

// A session with a transcript writer in a temporary state root, for the session's tests. `Base`
// is the test fixture that gives the temporary home (home() and state_root()).

#include "config/config.h"
#include "config/paths.h"
#include "dovek-core/session/chat_session.h"

namespace dovek_core::session::test_support {

template <class Base>
class SessionTestOn : public Base {
 protected:
  dovek_config::Config config = dovek_config::Config::default_config();

  ChatSession plain_session() { return ChatSession::create(config, "token").value(); }

  ChatSession session_with_writer() {
    ChatSession s = plain_session();
    auto paths = dovek_config::paths::Paths::from_root(this->state_root()).value();
    s.writer = dovek_session_store::writer::SessionWriter::create_for_model_target(paths, s.provider_name, s.model,
                                                                                   this->home())
                   .value();
    return s;
  }
};

}  // namespace dovek_core::session::test_support
