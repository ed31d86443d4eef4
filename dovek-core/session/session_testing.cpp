/*
 * Gives session tests their sessions, a scripted source of steering input and a way to read a
 * transcript back. The fixture owns one default configuration that its sessions are created from;
 * records and resume_from_transcript then work from the file behind a session's writer, so they
 * need a session that has one, such as that of session_with_writer.
 */
#include "dovek-core/session/session_testing.h"

#include <limits>

#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "session-store/reader.h"

namespace dovek_core::session::test_support {

// config_ is declared before config and so is built first; the reference binds to the finished
// object, and swapping the declarations would break that.
SessionTest::SessionTest()
    : config_(std::make_unique<dovek_config::Config>(dovek_config::Config::default_config())), config(*config_) {}
SessionTest::~SessionTest() = default;

ChatSession SessionTest::plain_session() { return ChatSession::create(config, "token").value(); }

SteeringSource::SteeringSource() = default;
SteeringSource::~SteeringSource() = default;

dovek_async::Async<std::expected<std::optional<UserInput>, DovekError>> SteeringSource::next_input(
    ChatSession&, dovek_execution_contracts::cancel::CancelToken) {
  // The token is cancelled before the input is taken, yet the input is still returned. cancel must
  // be set whenever cancel_on_ask is.
  if (cancel_on_ask) cancel->cancel();
  auto in = std::move(waiting);
  // A moved-from optional still holds a value, so without the reset a second ask would offer a
  // hollow input instead of none.
  waiting.reset();
  co_return in;
}

void SteeringSource::committed(size_t before) { committed_at.push_back(before); }

dovek_async::Async<void> SteeringSource::finished(ChatSession&, UserInput, bool committed) {
  finished_with.push_back(committed);
  co_return;
}

ChatSession default_session() { return ChatSession::create(dovek_config::Config::default_config(), "token").value(); }

ChatSession SessionTest::session_with_writer() {
  ChatSession s = plain_session();
  auto paths = dovek_config::paths::Paths::from_root(state_root()).value();
  s.writer =
      dovek_session_store::writer::SessionWriter::create_for_model_target(paths, s.provider_name, s.model, home())
          .value();
  return s;
}

std::vector<dovek_session_store::format::SessionItem> records(const ChatSession& s) {
  // The largest uint64_t as the bound keeps the reader from stopping before the transcript's end.
  return dovek_session_store::reader::load_before(s.writer->path(), std::numeric_limits<uint64_t>::max())->items;
}

std::expected<ChatSession, DovekError> resume_from_transcript(const dovek_config::Config& config,
                                                              const ChatSession& s) {
  auto loaded = dovek_session_store::reader::load_before(s.writer->path(), std::numeric_limits<uint64_t>::max());
  return ChatSession::resume(config, "token", std::move(*loaded));
}

}  // namespace dovek_core::session::test_support
