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
#include "dovek-runtime/account_turn.h"
#include "dovek-runtime/error.h"

namespace dovek_core::session::turn_events {
class TurnSink;
}  // namespace dovek_core::session::turn_events
namespace dovek_runtime::session_title {
class SessionTitle;
}  // namespace dovek_runtime::session_title

namespace velmora::cmd::turn_driver {

// Makes the sink that prints one turn's events, over a printing state of its own that starts
// empty; told whether standard output is a terminal.
using SinkFactory = std::function<std::unique_ptr<dovek_core::session::turn_events::TurnSink>(bool stdout_is_terminal)>;

// Prepared and owned by the caller: the runtime's turn (whose context's session and options must
// outlive it; its sink is set here) and what the command line puts around it.
struct TurnRecord {
  dovek_runtime::turn::TurnInputs turn;
  // Set by the caller's interrupt handler together with cancelling `turn.context.cancel`.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<dovek_runtime::session_title::SessionTitle> title;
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
// The sink and the closing lines write on the blocking pool, in the order the turn emitted; the
// turn's loop never waits for them, and the call ends once all of it is written.
[[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> run_turn(TurnRecord& record);

}  // namespace velmora::cmd::turn_driver
