#include "dovek-core/session/stream/stream_read.h"

#include <atomic>
#include <stop_token>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/round.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/waiters.h"

#include "formats/record.h"
#include "log/log.h"

namespace dovek_core::session::stream_read {

namespace {

using Clock = std::chrono::steady_clock;
using gateway::chat::ChatChunkEvent;
using gateway::chat::ToolCallFragment;

constexpr std::string_view kTarget = "dovek_core::session::stream_loop";

bool nonempty(const std::optional<std::string>& s) { return s && !s->empty(); }

bool is_activity(const ChatChunkEvent& event) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ChatChunkEvent::Text> || std::is_same_v<T, ChatChunkEvent::Reasoning>) {
          return !v.text.empty();
        } else if constexpr (std::is_same_v<T, ToolCallFragment>) {
          return nonempty(v.id) || nonempty(v.name) || nonempty(v.arguments);
        } else {
          return !std::is_same_v<T, ChatChunkEvent::Usage>;
        }
      },
      event.value);
}

// Interrupts the stream when its window passes without activity. The window is moved by
// `move_to`; the watch ends with the watchdog. It is a timer task of the runtime: reading a stream
// takes no thread beside the reader's. The reader may run on another thread than the watch: they
// share atomic words, and the reader wakes the watch through a list that calls only a watch still
// waiting, on the watch's executor.
class Watchdog {
 public:
  Watchdog(dovek_async::Executor timers, gateway::chat::open_stream::ChatStream& stream, Clock::time_point deadline)
      : state_(std::make_shared<State>(stream.interrupter(), deadline)) {
    dovek_async::detach(std::move(timers), watch(state_));
  }
  ~Watchdog() {
    state_->gone.store(true);
    state_->changes->notify_all();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void move_to(Clock::time_point deadline) {
    const Clock::time_point before = state_->deadline.exchange(deadline);
    // A later deadline is found when the watch wakes for the earlier one.
    if (deadline < before) state_->changes->notify_all();
  }
  bool fired() const { return state_->fired.load(); }

 private:
  struct State {
    State(std::stop_source s, Clock::time_point d) : interrupt(std::move(s)), deadline(d) {}
    // The stream's interruption, which stays valid however long it is kept.
    std::stop_source interrupt;
    std::atomic<Clock::time_point> deadline;
    std::atomic<bool> gone{false};
    std::atomic<bool> fired{false};
    std::shared_ptr<dovek_async::Waiters> changes = std::make_shared<dovek_async::Waiters>();
  };

  static dovek_async::Async<void> watch(std::shared_ptr<State> state) {
    while (!state->gone.load()) {
      const Clock::time_point deadline = state->deadline.load();
      if (Clock::now() >= deadline) {
        state->fired.store(true);
        // A watchdog that goes at this moment leaves a stream nobody reads any more, which the
        // interruption does not harm.
        state->interrupt.request_stop();
        co_return;
      }
      dovek_async::Readiness changed{
          state->changes, [state, deadline] { return state->gone.load() || state->deadline.load() < deadline; }};
      auto wait = dovek_async::first_ready({std::move(changed)}, deadline);
      (void)co_await std::move(wait);
    }
  }

  std::shared_ptr<State> state_;
};

[[nodiscard]] dovek_async::Async<std::optional<DovekError>> read_events(
    gateway::chat::open_stream::ChatStream& stream, Response& response,
    const dovek_execution_contracts::cancel::CancelToken& cancel, const Sink& sink, dovek_async::Executor timers,
    const Windows& windows, bool tool_followup) {
  auto window = [&] { return response.model_activity ? windows.event : windows.first_event; };
  auto deadline_after = [&](Clock::time_point t) {
    return windows.unlimited ? Clock::time_point::max() : t + window();
  };
  Watchdog watchdog(std::move(timers), stream, deadline_after(response.last_activity));
  auto timed_out = [&]() -> std::optional<DovekError> {
    if (response.completion_marker) return std::nullopt;
    auto w = window();
    std::string secs = dovek_formats::describe_float(std::chrono::duration<double>(w).count());
    dovek_log::warn(kTarget, "chat stream model-event deadline exceeded",
                    {{"idle_secs", secs},
                     {"received_event", response.received_any_event ? "true" : "false"},
                     {"is_tool_followup", tool_followup ? "true" : "false"}});
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(w).count();
    return DovekError(DovekError::StreamIdleTimeout{static_cast<uint64_t>(std::max<int64_t>(whole, 1))});
  };

  // The items of a burst already read are taken without an await each; a task whose
  // cancellation was asked for still meets it at the await, as it would have at each.
  const auto task = co_await boost::asio::this_coro::cancellation_state;
  // A paced stream's reads come in batches; where its viewer draws in frames, the text, or the
  // reasoning, of one batch goes on as one delta, handed on before the next read, before any other
  // event and when the reading ends. Elsewhere each delta goes on as the gateway sent it.
  const bool batched = stream.merges_paced_text();
  struct Batch {
    const Sink& sink;
    bool reasoning = false;
    bool held = false;  // an empty delta is handed on too
    std::string text;
    void add(bool of_reasoning, std::string_view more) {
      if (of_reasoning != reasoning) hand_on();
      reasoning = of_reasoning;
      held = true;
      text += more;
    }
    void hand_on() {
      if (!held) return;
      held = false;
      if (const auto& to = reasoning ? sink.reasoning : sink.text) to(text);
      text.clear();
    }
    ~Batch() { hand_on(); }
  } batch{sink, false, false, {}};
  const auto batches = [](const std::optional<std::optional<gateway::chat::stream::Item>>& ready) {
    if (!ready || !*ready) return false;
    const auto* event = std::get_if<ChatChunkEvent>(&**ready);
    return event && (std::holds_alternative<ChatChunkEvent::Text>(event->value) ||
                     std::holds_alternative<ChatChunkEvent::Reasoning>(event->value));
  };
  // What the items of one read send is written when the next read begins, in this turn of the
  // loop: the round is closed across each wait.
  dovek_async::Round round;
  // The items of one burst came at one time: the clock is read for the first that shows activity.
  std::optional<Clock::time_point> burst_time;
  while (true) {
    if (cancel.is_cancelled()) co_return std::nullopt;
    // An item of a burst is used where the stream built it rather than moved on.
    auto ready = task.cancelled() == boost::asio::cancellation_type::none
                     ? stream.next_ready()
                     : std::optional<std::optional<gateway::chat::stream::Item>>();
    if (!batches(ready)) batch.hand_on();
    std::optional<gateway::chat::stream::Item> read;
    if (!ready) {
      round.close();
      auto reading = stream.next_async();
      read = co_await std::move(reading);
      round.open();
      burst_time.reset();
    }
    std::optional<gateway::chat::stream::Item>& item = ready ? *ready : read;
    // Cancellation wins over a deadline that passed at the same time, and both over the item.
    if (cancel.is_cancelled()) co_return std::nullopt;
    if (watchdog.fired()) co_return timed_out();
    if (!item) {
      if (!response.completion_marker && windows.marker_required)
        co_return DovekError(DovekError::StreamInterrupted{"stream ended before a completion marker"});
      co_return std::nullopt;
    }
    if (auto* error = std::get_if<DovekError>(&*item)) co_return std::move(*error);
    auto& event = std::get<ChatChunkEvent>(*item);
    if (sink.event) sink.event(event);
    response.received_any_event = true;
    // Later activity of the same burst would set the same time and deadline again.
    if (!burst_time && is_activity(event)) {
      burst_time = Clock::now();
      response.model_activity = true;
      response.last_activity = *burst_time;
      watchdog.move_to(deadline_after(response.last_activity));
    }
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ChatChunkEvent::Text>) {
            response.visible_output = true;
            response.text += v.text;
            if (batched) batch.add(/*of_reasoning=*/false, v.text);
            else if (sink.text) sink.text(v.text);
          } else if constexpr (std::is_same_v<T, ChatChunkEvent::Reasoning>) {
            response.visible_output = true;
            if (batched) batch.add(/*of_reasoning=*/true, v.text);
            else if (sink.reasoning) sink.reasoning(v.text);
          } else if constexpr (std::is_same_v<T, ChatChunkEvent::ReasoningMeta>) {
            response.visible_output = true;
            response.reasoning.push_back(std::move(v));
            if (sink.reasoning_meta) sink.reasoning_meta();
          } else if constexpr (std::is_same_v<T, ToolCallFragment>) {
            response.visible_output = true;
            auto& call = response.calls[v.index];
            if (call.id.empty() && v.id) call.id = *v.id;
            if (call.name.empty() && v.name) call.name = *v.name;
            if (nonempty(v.arguments)) {
              call.arguments += *v.arguments;
              ++response.argument_fragments;
            }
            if (auto record = response.progress.update({call.id, call.name, call.arguments})) {
              response.progress_sent = true;
              if (sink.tool_input_progress) sink.tool_input_progress(*record);
            }
          } else if constexpr (std::is_same_v<T, ChatChunkEvent::Usage>) {
            if (sink.usage) sink.usage(v);
          } else {
            response.completion_marker = true;
            if (sink.finish) sink.finish(v);
          }
        },
        event.value);
  }
}

}  // namespace

dovek_async::Async<std::optional<DovekError>> read_response_async(
    gateway::chat::open_stream::ChatStream& stream, Response& response,
    const dovek_execution_contracts::cancel::CancelToken& cancel, const Sink& sink, dovek_async::Executor timers,
    Windows windows, bool tool_followup) {
  auto reading = read_events(stream, response, cancel, sink, std::move(timers), windows, tool_followup);
  auto error = co_await std::move(reading);
  // Viewers that showed a call's input progress are told it is over.
  if (response.progress_sent) {
    if (sink.tool_input_progress) sink.tool_input_progress({});
    response.progress = {};
    response.progress_sent = false;
  }
  co_return error;
}

std::optional<DovekError> read_response(gateway::chat::open_stream::ChatStream& stream, Response& response,
                                        const dovek_execution_contracts::cancel::CancelToken& cancel, const Sink& sink,
                                        dovek_async::Executor timers, const Windows& windows, bool tool_followup) {
  std::optional<std::optional<DovekError>> out;
  dovek_async::run_here(dovek_async::into(
      read_response_async(stream, response, cancel, sink, std::move(timers), windows, tool_followup), out));
  return std::move(*out);
}

}  // namespace dovek_core::session::stream_read
