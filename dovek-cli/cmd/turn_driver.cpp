#include "dovek-cli/cmd/turn_driver.h"

#include <unistd.h>

#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-core/session/turns/turn_events.h"
#include "dovek-runtime/account_turn.h"
#include "dovek-runtime/session_title.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::turn_driver {

namespace {

namespace te = dovek_core::session::turn_events;

// Keeps a sink whose writes block (a printer of standard output whose reader stalls) off the
// turn's loops: the turn hands each event over and goes on, and one task gives what has come to
// the sink on the blocking pool, a batch at a time, in the order the turn emitted it.
class HandedSink final : public te::TurnSink {
 public:
  HandedSink(te::TurnSink& sink, dovek_async::Executor pool)
      : sink_(sink), pool_(std::move(pool)), events_(std::make_shared<Events>(std::numeric_limits<size_t>::max())) {}

  void emit(te::TurnEvent event) override { (void)events_->try_send(event); }
  bool live_tool_events() const override { return sink_.live_tool_events(); }

  // Writes until `finish` and everything emitted before it has gone to the sink.
  dovek_async::Async<void> write() {
    for (;;) {
      auto receiving = events_->receive();
      auto first = co_await std::move(receiving);
      if (!first) co_return;
      std::vector<te::TurnEvent> batch;
      batch.push_back(std::move(*first));
      for (te::TurnEvent more; events_->try_receive(more);) batch.push_back(std::move(more));
      auto writing = dovek_async::run_blocking(pool_, [this, &batch] {
        for (auto& event : batch) sink_.emit(std::move(event));
      });
      co_await std::move(writing);
    }
  }
  void finish() { events_->finish(); }

 private:
  using Events = dovek_async::Queue<te::TurnEvent>;
  te::TurnSink& sink_;
  dovek_async::Executor pool_;
  std::shared_ptr<Events> events_;
};

}  // namespace

dovek_async::Async<std::expected<void, dovek_runtime::Error>> run_turn_with_sink(
    TurnRecord& record, dovek_core::session::turn_events::TurnSink& sink) {
  auto& turn = record.turn;
  auto& session = *turn.context.session;
  // The title runs beside the turn; it is prepared before the turn adds its input and starts once
  // the input is in the transcript.
  if (record.title) {
    auto pending = dovek_runtime::session_title::SessionTitle::prepare(record.title, session, turn.context.input,
                                                                       turn.credentials, turn.account);
    if (pending) {
      auto here = co_await dovek_async::current_executor();
      turn.context.input_recorded =
          [pending = std::make_shared<dovek_runtime::session_title::PendingTitle>(std::move(*pending)), here,
           pool = turn.context.options->runtime->blocking_executor()] { std::move(*pending).start(here, pool); };
    }
  }

  turn.context.sink = &sink;
  auto running = dovek_runtime::turn::run_turn(turn);
  auto result = co_await std::move(running);
  turn.context.sink = nullptr;  // the caller's, for this turn only
  turn.context.input_recorded = nullptr;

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

  // The printers write each event to standard output as it comes and block while the reader is
  // stalled: they write on the blocking pool, so that the turn's loop goes on (a termination
  // signal is handled there).
  auto pool = record.turn.context.options->runtime->blocking_executor();
  HandedSink handed(*sink, pool);
  auto here = co_await dovek_async::current_executor();
  auto writer = dovek_async::spawn(here, handed.write());
  std::optional<std::expected<void, dovek_runtime::Error>> result;
  std::exception_ptr failed;
  try {
    auto turn = run_turn_with_sink(record, handed);
    result.emplace(co_await std::move(turn));
  } catch (...) {
    failed = std::current_exception();
  }
  // The writer uses the sink until it has written everything.
  handed.finish();
  auto joining = writer.join();
  co_await std::move(joining);
  if (failed) std::rethrow_exception(failed);

  auto ending = dovek_async::run_blocking(pool, [&record, &sink] {
    // A sink may hold the end of the text back until it goes.
    sink.reset();
    // Checked as every other write of the turn: a reader that went away is reported with its own
    // error, not as the bare error flag a later flush would find.
    velmora_program::standard_output::put(record.out, "\n");
    velmora_program::standard_output::flush(record.out);
    if (record.cancelled->load()) {
      std::fputs("(cancelled)\n", record.err);
      std::fflush(record.err);
    }
  });
  co_await std::move(ending);
  co_return std::move(*result);
}

}  // namespace velmora::cmd::turn_driver
