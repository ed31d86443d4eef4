#pragma once

// One turn of a conversation run inside the command-line process (one-shot runs and scheduled
// automation runs): the run's interrupt flag, the session title beside the turn, the runtime's
// turn with its credential and one retry on an expired token, and the turn's last output line.

#include <atomic>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "dovek-core/session/turns/input.h"
#include "dovek-runtime/error.h"
#include "execution-contracts/cancel.h"

namespace dovek_core::session {
class ChatSession;
}  // namespace dovek_core::session
namespace dovek_core::session::turn_events {
class TurnSink;
}  // namespace dovek_core::session::turn_events
namespace dovek_core::session::engine {
struct EngineOptions;
}  // namespace dovek_core::session::engine
namespace dovek_execution_contracts::dispatch {
class ToolDispatch;
}  // namespace dovek_execution_contracts::dispatch
namespace dovek_runtime::credentials {
class CredentialProvider;
}  // namespace dovek_runtime::credentials
namespace dovek_runtime::session_title {
class SessionTitle;
}  // namespace dovek_runtime::session_title

namespace velmora::cmd::turn_driver {

// Makes the sink that prints one turn's events, over a printing state of its own that starts
// empty; told whether standard output is a terminal.
using SinkFactory = std::function<std::unique_ptr<dovek_core::session::turn_events::TurnSink>(bool stdout_is_terminal)>;

// Prepared and owned by the caller; the session, options and streams must outlive the turn.
struct TurnRecord {
  dovek_core::session::ChatSession* session = nullptr;
  dovek_core::session::UserInput input;
  // Set by the caller's interrupt handler together with cancelling `cancel`.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  std::string account;  // the account the session was started with
  std::shared_ptr<dovek_runtime::session_title::SessionTitle> title;
  std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch;
  const dovek_core::session::engine::EngineOptions* options = nullptr;
  SinkFactory make_sink;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The turn itself with the caller's sink: title beside it, the runtime's turn, the title awaited.
// Prints nothing; exec's JSON mode runs its turn through this with the text sink.
[[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> run_turn_with_sink(
    TurnRecord& record, dovek_core::session::turn_events::TurnSink& sink);

// Runs one turn and ends it with a newline on `out` ("(cancelled)" on `err` when the run was
// interrupted). A cancelled turn is not an error; activation, credential and engine failures are.
[[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> run_turn(TurnRecord& record);

}  // namespace velmora::cmd::turn_driver
