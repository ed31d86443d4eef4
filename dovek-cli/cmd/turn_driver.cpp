#include "dovek-cli/cmd/turn_driver.h"

#include <unistd.h>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-core/session/turns/turn_events.h"
#include "dovek-runtime/account_turn.h"
#include "dovek-runtime/session_title.h"

namespace velmora::cmd::turn_driver {

dovek_async::Async<std::expected<void, dovek_runtime::Error>> run_turn_with_sink(
    TurnRecord& record, dovek_core::session::turn_events::TurnSink& sink) {
  auto& turn = record.turn;
  auto& session = *turn.context.session;
  // The title runs beside the turn; it must be prepared before the turn adds its input.
  if (record.title) {
    auto pending = dovek_runtime::session_title::SessionTitle::prepare(record.title, session, turn.context.input,
                                                                       turn.credentials, turn.account);
    if (pending && session.writer->materialize()) {
      auto here = co_await dovek_async::current_executor();
      std::move(*pending).start(std::move(here), turn.context.options->runtime->blocking_executor());
    }
  }

  turn.context.sink = &sink;
  // The run's printers write each event to standard output as it comes and block while the reader
  // is stalled: the turn runs on a thread of its own, so that the runtime's loops go on (a
  // termination signal is handled there).
  auto on_thread = dovek_async::run_on_own_thread(dovek_runtime::turn::run_turn(turn),
                                                  [cancel = turn.context.cancel] { cancel.cancel(); });
  auto result = co_await std::move(on_thread);
  turn.context.sink = nullptr;  // the caller's, for this turn only

  // A cancelled turn (Ctrl-C) ends the run at once: its title is stopped, not waited for, also
  // when the cancellation comes while the title is waited for.
  if (record.title) {
    auto stop_title = turn.context.cancel.on_cancel([title = record.title] { title->cancel(); });
    if (turn.context.cancel.is_cancelled()) record.title->cancel();
    else co_await record.title->wait();
  }
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::expected<void, dovek_runtime::Error>();
}

dovek_async::Async<std::expected<void, dovek_runtime::Error>> run_turn(TurnRecord& record) {
  const bool stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  auto sink = record.make_sink(stdout_is_terminal);
  record.cancelled->store(false);

  auto result = co_await run_turn_with_sink(record, *sink);
  // A sink may hold the end of the text back until it goes.
  sink.reset();

  std::fputc('\n', record.out);
  std::fflush(record.out);
  if (record.cancelled->load()) {
    std::fputs("(cancelled)\n", record.err);
    std::fflush(record.err);
  }
  co_return result;
}

}  // namespace velmora::cmd::turn_driver
