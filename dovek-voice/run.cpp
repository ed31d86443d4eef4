/*
 * Runs a voice call between the service's socket and the audio helper. run_call connects and then
 * spawns the helper; run puts both in a Pump and detaches call_task, which drives it. Each round
 * of Pump::loop takes an item from one ready source, and handle turns it into a write to the
 * socket or helper, a published event, or nothing. Handlers return a Step, whose cause, if any,
 * ends the loop. call_task then says goodbye, frees what the call held and publishes Ended as the
 * last event.
 */
#include "dovek-voice/run.h"

#include <limits>
#include <random>

#include "async/channel.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-voice/helper.h"
#include "dovek-voice/messages.h"
#include "dovek-voice/socket.h"
#include "formats/base64.h"
#include "log/log.h"

namespace dovek_voice::call {

namespace {

namespace m = dovek_voice::messages;
using Kind = EndCause::Kind;
// Go on (none) or end with a cause.
using Step = std::optional<EndCause>;

EndCause cause(Kind kind) { return EndCause{kind, {}}; }

EndCause cause_of(m::EndReason reason) {
  switch (reason) {
    case m::EndReason::ClientEnded:
      return cause(Kind::ClientEnded);
    case m::EndReason::ClientDisconnected:
      return cause(Kind::ConnectionLost);
    case m::EndReason::MaxDuration:
      return cause(Kind::TimeLimit);
    // Shutdown, the three upstream reasons and SettlementUnavailable all reach the front end as
    // Unavailable.
    default:
      return cause(Kind::Unavailable);
  }
}

m::ClientMessage task_result(const std::string& task_id, const outcome::TaskOutcome& outcome) {
  using K = outcome::TaskOutcome::Kind;
  m::ClientMessage::TaskResult r;
  r.task_id = task_id;
  switch (outcome.kind) {
    // Differs from Answer only in the `displayed` key, which Answer leaves out of the message. The
    // text is sent in both cases.
    case K::AnswerDisplayed:
      r.displayed = true;
      r.status = m::TaskStatus::Answer;
      r.text = outcome.text;
      break;
    case K::Answer:
      r.status = m::TaskStatus::Answer;
      r.text = outcome.text;
      break;
    case K::Stopped:
      r.status = m::TaskStatus::Stopped;
      break;
    case K::Failed:
      r.status = m::TaskStatus::Failed;
      r.text = outcome.text;
      break;
  }
  return m::ClientMessage{std::move(r)};
}

// The call task's own state.
struct Pump {
  std::unique_ptr<socket::Socket> socket;
  // Optional because a Helper can be made only by spawn or by a move; run fills it before the task
  // starts.
  std::optional<helper::Helper> helper;
  std::optional<CallInbox> inbox;
  std::shared_ptr<dovek_async::Queue<VoiceEvent>> events;
  // Set by the service's session.ready, not by the helper's Ready frame. It decides whether a
  // service error ends the call.
  bool ready = false;
  std::minstd_rand pick{std::random_device{}()};

  void publish(VoiceEvent event) {
    // A front end that has gone misses the event; the call goes on.
    (void)events->try_send(event);
  }

  dovek_async::Async<Step> to_service(m::ClientMessage message) {
    auto sending = socket->send_text(m::write_message(message));
    // send_text gives true for success, while the helper's send gives an error code that is false
    // for success, hence the opposite test in to_helper.
    if (co_await std::move(sending)) co_return Step{};
    co_return cause(Kind::ConnectionLost);
  }

  dovek_async::Async<Step> to_helper(pipe::ToHelper frame) {
    auto sending = helper->send(frame);
    if (!(co_await std::move(sending))) co_return Step{};
    co_return cause(Kind::HelperStopped);
  }

  Step on_error(m::ErrorCode code) {
    dovek_log::debug("dovek_voice::call", "voice service reported an error",
                     {{"code", dovek_formats::enum_name(code)}, {"ready", ready ? "true" : "false"}});
    // Once the session is ready an error is only logged; the call goes on until the session ends
    // or a connection fails. Before that, the error is the reason the call could not begin.
    if (ready) return Step{};
    switch (code) {
      case m::ErrorCode::PaymentRequired:
        return cause(Kind::NotInPlan);
      case m::ErrorCode::RateLimited:
        return cause(Kind::TooManySessions);
      default:
        return cause(Kind::Unavailable);
    }
  }

  dovek_async::Async<Step> on_event(m::ServerEvent event) {
    if (auto* e = std::get_if<m::SessionReady>(&event.value)) {
      // The wire type is signed but the helper takes an unsigned rate: -1 would be cast to
      // 4294967295.
      if (e->rate < 0) co_return cause(Kind::Unavailable);
      ready = true;
      auto op = to_helper({pipe::ToHelper::Start{static_cast<uint32_t>(e->rate)}});
      co_return co_await std::move(op);
    }
    if (auto* e = std::get_if<m::AudioDelta>(&event.value)) {
      auto audio = dovek_formats::base64::decode(e->data);
      // Audio that is not valid base64 ends the call, while a text that does not read as an event
      // at all is merely dropped.
      if (!audio) co_return cause(Kind::Unavailable);
      auto op = to_helper({pipe::ToHelper::Play{std::move(*audio)}});
      co_return co_await std::move(op);
    }
    if (auto* e = std::get_if<m::TranscriptUserDone>(&event.value)) {
      publish(UserTranscript{std::move(e->text)});
    } else if (auto* e = std::get_if<m::TranscriptAgentDone>(&event.value)) {
      // A missing or null flag also differs from true, so the text is published unless the service
      // says that it was displayed.
      if (e->already_displayed != true) publish(AgentTranscript{std::move(e->text)});
    } else if (std::holds_alternative<m::ToolStarted>(event.value)) {
      publish(Busy{true});
    } else if (std::holds_alternative<m::ToolCompleted>(event.value)) {
      publish(Busy{false});
    } else if (auto* e = std::get_if<m::TaskRequested>(&event.value)) {
      publish(TaskRequested{std::move(e->task_id), std::move(e->request)});
    } else if (std::holds_alternative<m::Interrupted>(event.value)) {
      auto op = to_helper({pipe::ToHelper::StopPlayback{}});
      co_return co_await std::move(op);
    } else if (auto* e = std::get_if<m::SessionEnded>(&event.value)) {
      co_return cause_of(e->reason);
    } else if (auto* e = std::get_if<m::Error>(&event.value)) {
      co_return on_error(e->code);
    }
    // Reached after a publish, and also for audio.done and the transcript deltas, which are
    // ignored: the front end gets whole transcripts, not pieces.
    co_return Step{};
  }

  dovek_async::Async<Step> on_frame(pipe::FromHelper frame) {
    if (std::holds_alternative<pipe::FromHelper::Ready>(frame.value)) {
      // The front end hears Ready once the helper reports it, which is later than the service's
      // session.ready if the helper waits for Start.
      publish(Ready{});
    } else if (auto* f = std::get_if<pipe::FromHelper::Audio>(&frame.value)) {
      auto op = to_service(m::ClientMessage{m::ClientMessage::Audio{dovek_formats::base64::encode(f->bytes)}});
      co_return co_await std::move(op);
    } else if (auto* f = std::get_if<pipe::FromHelper::Levels>(&frame.value)) {
      publish(Levels{f->input, f->output, f->speaking});
    } else if (auto* f = std::get_if<pipe::FromHelper::Error>(&frame.value)) {
      co_return EndCause{Kind::HelperError, std::move(f->text)};
    }
    co_return Step{};
  }

  dovek_async::Async<Step> on_command(Command command) {
    if (auto* c = std::get_if<Mute>(&command)) {
      auto op = to_helper({pipe::ToHelper::Mute{c->muted}});
      co_return co_await std::move(op);
    }
    if (std::holds_alternative<Interrupt>(command)) {
      // Playback is stopped before the service is told, so silence does not wait for the socket.
      // If the helper is gone, its cause ends the call and the service gets no interrupt.
      auto stopping = to_helper({pipe::ToHelper::StopPlayback{}});
      if (auto ended = co_await std::move(stopping)) co_return ended;
      auto op = to_service(m::ClientMessage{m::ClientMessage::Interrupt{}});
      co_return co_await std::move(op);
    }
    // The last kind of command left; std::get would throw if Command gained another kind that is
    // not handled above.
    auto& finish = std::get<FinishTask>(command);
    auto op = to_service(task_result(finish.task_id, finish.outcome));
    co_return co_await std::move(op);
  }

  // Sources in their cyclic order.
  enum Source { kSocket, kHelper, kCommands };

  bool source_ready(int source) {
    switch (source) {
      case kSocket:
        return socket->poll();
      case kHelper:
        // A finished queue counts as ready too, so the end of the helper's output is noticed in
        // handle and not waited on forever.
        return helper->frames().ready();
      default:
        return inbox->has_news();
    }
  }

  dovek_async::Async<Step> handle(int source) {
    if (source == kSocket) {
      auto incoming = socket->take();
      switch (incoming.kind) {
        case socket::Incoming::Kind::Text: {
          // A text that does not read as one event is dropped without a word.
          auto event = m::read_event(incoming.text);
          if (!event) co_return Step{};
          auto op = on_event(std::move(*event));
          co_return co_await std::move(op);
        }
        case socket::Incoming::Kind::Other:
          co_return Step{};
        // Whatever is neither text nor Other is taken as the end of the connection.
        default:
          co_return cause(Kind::ConnectionLost);
      }
    }
    if (source == kHelper) {
      pipe::Item item;
      // Ready but with nothing to take means that the reader has finished.
      if (!helper->frames().try_receive(item)) co_return cause(Kind::HelperStopped);
      auto* frame = std::get_if<pipe::FromHelper>(&item);
      // The item is the reader's error. I/O failures and malformed frames end the call with the
      // same cause, without their details.
      if (!frame) co_return cause(Kind::HelperStopped);
      auto op = on_frame(std::move(*frame));
      co_return co_await std::move(op);
    }
    auto command = inbox->next();
    if (!command) co_return cause(Kind::ClientEnded);  // every handle is gone
    auto op = on_command(std::move(*command));
    co_return co_await std::move(op);
  }

  dovek_async::Async<void> helper_ready() {
    auto& frames = helper->frames();
    // Holds a reference to the queue, which stays valid while the Pump keeps its helper; call_task
    // resets the helper only after the loop is over.
    std::function<bool()> ready_now = [&frames] { return frames.ready(); };
    auto op = dovek_async::wait_until(frames.waiters(), std::move(ready_now));
    co_await std::move(op);
  }

  // Passes the Step out by reference, so that handling can be raced against the stop as a task
  // without a result. `out` must outlive the race; loop keeps it in its own frame.
  dovek_async::Async<void> handled(int source, Step& out) {
    auto op = handle(source);
    out = co_await std::move(op);
  }

  dovek_async::Async<EndCause> loop() {
    for (;;) {
      // Looked at before the sources in each round, so a stop goes ahead of everything already
      // waiting.
      if (inbox->take_stop()) co_return cause(Kind::ClientEnded);
      // A random start keeps a busy source from shutting out the others. With a start of 2 the
      // order is commands, socket, helper; the first one ready is taken.
      const int start = static_cast<int>(pick() % 3);
      std::optional<int> chosen;
      for (int i = 0; i < 3 && !chosen; ++i)
        if (source_ready((start + i) % 3)) chosen = (start + i) % 3;
      if (!chosen) {
        // Who woke the loop does not matter: the next round checks the stop and the sources
        // afresh.
        auto waiting = dovek_async::first_of(socket->readable(), helper_ready(), inbox->changed());
        co_await std::move(waiting);
        continue;
      }
      // While an item is handled only the stop is watched: a write stuck on a slow peer does not
      // hold the stop up.
      Step step;
      auto handling = dovek_async::first_of(handled(*chosen, step), inbox->stop_changed());
      // The result is the index of the one that finished first, so 1 is the stop. The step is then
      // ignored, as the handler may not have set it.
      if (co_await std::move(handling) == 1) co_return cause(Kind::ClientEnded);
      if (step) co_return std::move(*step);
    }
  }

  dovek_async::Async<void> goodbye(bool client_ended) {
    if (client_ended) {
      // The same text that write_message gives for End. It is sent only when the cause is
      // ClientEnded; otherwise just the close frame goes out.
      auto ending = socket->send_text(R"({"type":"end"})");
      (void)co_await std::move(ending);
    }
    auto closing = socket->send_close();
    (void)co_await std::move(closing);
  }
};

dovek_async::Async<void> call_task(std::shared_ptr<Pump> pump) {
  auto looping = pump->loop();
  EndCause ended = co_await std::move(looping);
  {
    // A peer that does not take the farewell can delay the end by about a second at most.
    auto farewell = dovek_async::first_of(pump->goodbye(ended.kind == Kind::ClientEnded),
                                          dovek_async::sleep_for(std::chrono::seconds(1)));
    (void)co_await std::move(farewell);
  }
  // The socket, inbox and helper are released before Ended is published, so a front end that sees
  // Ended knows that the helper has been dropped.
  pump->socket.reset();
  pump->inbox.reset();
  pump->helper.reset();
  pump->publish(Ended{std::move(ended)});
  // Finished after Ended is queued, so the reader of the events gets it before the end of the
  // queue.
  pump->events->finish();
}

}  // namespace

Started run(std::unique_ptr<socket::Socket> socket, helper::Helper helper, dovek_async::Executor ex) {
  auto [call, inbox] = open();
  auto pump = std::make_shared<Pump>();
  pump->socket = std::move(socket);
  pump->helper.emplace(std::move(helper));
  pump->inbox.emplace(std::move(inbox));
  // No limit on the queue, so publish, which does not wait, is not refused for want of room and
  // Ended cannot be lost that way.
  pump->events = std::make_shared<dovek_async::Queue<VoiceEvent>>(std::numeric_limits<size_t>::max());
  // Copied before the pump is moved into the task, since `pump` is empty after that.
  auto events = pump->events;
  dovek_async::detach(std::move(ex), call_task(std::move(pump)));
  return Started{std::move(call), std::move(events)};
}

// The settings, token and environment are taken by value, so they live in the coroutine's frame
// while it waits for the connection.
dovek_async::Async<std::expected<Started, StartError>> run_call(CallSettings settings, std::string token,
                                                                dovek_env::Environment env,
                                                                dovek_async::Executor blocking) {
  using Out = std::expected<Started, StartError>;
  auto connecting = socket::connect(settings.service_url, settings.voice_id, std::move(token), std::move(blocking));
  auto opened = co_await std::move(connecting);
  // Returns before the helper is spawned, so a refused call does not start a child process.
  if (!opened) co_return Out(std::unexpected(opened.error()));
  // The helper's streams and the call task run on the caller's executor; `blocking` is used for
  // connecting alone.
  auto ex = co_await dovek_async::current_executor();
  auto helper = helper::Helper::spawn(settings.helper_path, env, ex);
  // The socket goes with its connection, without a close frame.
  if (!helper) co_return Out(std::unexpected(helper.error()));
  co_return run(std::move(*opened), std::move(*helper), ex);
}

}  // namespace dovek_voice::call
