/*
 * Runs an agent as a child process and carries requests, plain frames and events between it and
 * its callers. Callers put commands on a bounded queue; one loop task numbers the requests, writes
 * the frames and settles each reply by its id. A reader task turns output lines into items on a
 * second queue, from which the loop tells replies from events and passes the events on through a
 * third. Only the loop touches the pending calls and the backlog, so they need no lock. It runs
 * until a shutdown, the end of its commands or a first error, then refuses new commands, stops the
 * process group and joins the other tasks.
 */
#include "harness/transport.h"

#include <signal.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <utility>
#include <variant>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/fd_stream.h"
#include "async/race.h"
#include "async/reply.h"
#include "async/task.h"
#include "async/waiters.h"
#include "child-rpc/calls.h"
#include "child-rpc/drain.h"
#include "child-rpc/launch.h"
#include "child-rpc/line_reader.h"
#include "child-rpc/line_writer.h"
#include "child-rpc/stop.h"
#include "process/child.h"

namespace dovek_harness::transport {

using dovek_async::Async;
using dovek_async::FdStream;
using dovek_async::Queue;
using dovek_fs::io::IoError;

namespace {

constexpr std::array<std::string_view, 2> CODEX_AND_PI_ENV = {"CODEX_HOME", "OPENAI_API_KEY"};
constexpr std::array<std::string_view, 12> PI_ENV = {
    "PI_CODING_AGENT_DIR",  "ANTHROPIC_API_KEY",     "GEMINI_API_KEY",     "GOOGLE_API_KEY",
    "GROQ_API_KEY",         "XAI_API_KEY",           "OPENROUTER_API_KEY", "MISTRAL_API_KEY",
    "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_BASE_URL", "AWS_PROFILE",        "AWS_REGION"};
constexpr std::array<std::string_view, 8> CLAUDE_ENV = {
    "CLAUDE_CONFIG_DIR",       "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",         "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_MAX_RETRIES", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"};
constexpr std::array<std::string_view, 5> CLAUDE_FIXED_ENV = {
    "DISABLE_AUTOUPDATER", "CLAUDE_CODE_SDK_READS_SESSION_STATE", "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS",
    "CLAUDE_CODE_DISABLE_CRON", "CLAUDE_BASH_MAINTAIN_PROJECT_WORKING_DIR"};

// An agent gets 5 seconds to exit once its input is closed, 2 more after SIGTERM to its group.
constexpr int kTerm[] = {SIGTERM};
// The first stage sends no signal, because run() has already closed the agent's input. An agent
// deaf to both stages uses up 5 + 2 = 7 seconds of grace.
constexpr dovek_child_rpc::Stage kStop[] = {{.signals = {}, .grace = std::chrono::seconds(5)},
                                            {.signals = kTerm, .grace = std::chrono::seconds(2)}};

using dovek_async::ReplyReceiver;
using dovek_async::ReplySender;

using SendResult = std::expected<void, Error>;

struct RequestCommand {
  std::string method;
  Json params;
  ReplySender<Result> reply;
  // A shared request may ride on an equal one in flight; an unshared one neither joins nor can be
  // joined.
  bool shared = false;
};
struct SendCommand {
  Json frame;
  ReplySender<SendResult> done;
};
struct ShutdownCommand {};
using Command = std::variant<RequestCommand, SendCommand, ShutdownCommand>;

// What the loop notes of a request in flight.
struct PendingCall {
  std::string method;
  // The threadId of a "thread/resume", kept because the params are moved into the frame and
  // wire::result needs it when the reply comes.
  std::optional<std::string> resume_thread;
  std::optional<Json> params;  // a shared request's, for a later one to join
};
using Pending = dovek_child_rpc::Calls<Result, PendingCall>;

Error io_error(const std::error_code& ec) { return Error::process_io(IoError::from_errno(ec.value())); }

// One line as the agent wrote it (without its line feed), made a frame: exactly one JSON object,
// at most 4 MiB once its input images are gone.
Item parse_frame(std::string_view line, ExternalAgent wire) {
  auto parsed = dovek_formats::json::parse(line);
  if (!parsed) return std::unexpected(Error::Kind::InvalidFrame);
  wire::strip_input_images(wire, *parsed);
  // The raw length is a cheap first test, and the frame is dumped again only when that fails. A
  // line of 4,194,303 bytes passes at once (4,194,303 + 1 is not above the limit); a 5 MiB line
  // passes only if what is left without its images dumps to 4 MiB or less.
  if (line.size() + 1 > kMaxFrame && parsed->dump().size() > kMaxFrame) {
    return std::unexpected(Error::Kind::InvalidFrame);
  }
  if (!parsed->is_object()) return std::unexpected(Error::Kind::InvalidFrame);
  return std::move(*parsed);
}

// An error is the last item this task sends: a bad line, a failed read and the end of output each
// become one, and the task returns after it. When the queue is full the send waits, which leaves
// the agent's output unread.
Async<void> read_frames(std::unique_ptr<FdStream> out, std::shared_ptr<Queue<Item>> frames, ExternalAgent wire) {
  // The newline counts towards the limit, so the longest line let through has 41,943,039 bytes of
  // text.
  dovek_child_rpc::LineReader lines(*out, {.max = kMaxLine, .counts_newline = true});
  for (;;) {
    auto reading = lines.next();
    auto e = co_await std::move(reading);
    Item item;
    switch (e.kind) {
      case dovek_child_rpc::LineEvent::Kind::Line:
        item = parse_frame(e.text, wire);
        break;
      case dovek_child_rpc::LineEvent::Kind::Cancelled:
        // A cancelled read puts nothing on the queue; run() swallows the exception when it joins
        // this task.
        dovek_async::throw_cancelled();
      case dovek_child_rpc::LineEvent::Kind::Failed:
        item = std::unexpected(io_error(e.error));
        break;
      case dovek_child_rpc::LineEvent::Kind::Overlong:
      case dovek_child_rpc::LineEvent::Kind::Part:
        item = std::unexpected(Error::Kind::InvalidFrame);
        break;
      case dovek_child_rpc::LineEvent::Kind::End:
        item = std::unexpected(Error::Kind::ProtocolUnavailable);
        break;
    }
    bool last = !item.has_value();
    auto sending = frames->send(std::move(item));
    // A false send means the loop has closed the queue, so nobody wants further frames.
    if (!co_await std::move(sending) || last) co_return;
  }
}

// Only the outcome is looked at, not the text. The reading itself matters: an unread stderr pipe
// would fill up and block the agent in its own write.
Async<void> drain_stderr(std::unique_ptr<FdStream> err) {
  auto draining = dovek_child_rpc::drain(*err);
  if ((co_await std::move(draining)).how == dovek_child_rpc::Drained::How::Cancelled) dovek_async::throw_cancelled();
}

// Both references are used across the awaits, so the caller must keep the stream and the frame
// alive until the result is there.
Async<SendResult> write_frame(FdStream& in, const Json& frame) {
  std::string line = frame.dump();
  // Tested before the newline is added, hence >=: 41,943,039 bytes plus the newline make exactly
  // kMaxLine. An oversized frame is refused before a byte of it is written.
  if (line.size() >= kMaxLine) co_return std::unexpected(Error::Kind::InvalidFrame);
  line.push_back('\n');
  auto writing = dovek_child_rpc::write_line(in, line, kDeadline);
  auto wrote = co_await std::move(writing);
  switch (wrote.how) {
    case dovek_child_rpc::Written::How::Done:
      co_return SendResult{};
    case dovek_child_rpc::Written::How::Late:
      co_return std::unexpected(Error::Kind::Timeout);
    case dovek_child_rpc::Written::How::Failed:
    case dovek_child_rpc::Written::How::Cancelled:
      co_return std::unexpected(io_error(wrote.error));
    case dovek_child_rpc::Written::How::Short:
      break;
  }
  co_return std::unexpected(
      Error::process_io(IoError::custom(dovek_fs::io::ErrorKind::WriteZero, "failed to write whole buffer")));
}

// A frame waiting for room in the event queue, with the size of its text.
struct Backlogged {
  Item item;
  // Kept beside the item so that taking it off the backlog subtracts exactly what was added.
  size_t bytes = 0;
};

// Ends the event queue however the loop ends, so the driver's next receive sees the end.
struct FinishOnExit {
  std::shared_ptr<Queue<Item>> events;
  ~FinishOnExit() { events->finish(); }
};

// Each pass of the loop first subscribes to the queues, then moves what it can from the backlog to
// the events, then handles one command or one frame, or sleeps. Leaving the loop with `failed` set
// puts that error on the events; leaving it without one is a plain shutdown.
Async<void> run(std::shared_ptr<dovek_process::Child> child, std::unique_ptr<FdStream> in,
                std::shared_ptr<Queue<Command>> commands, std::shared_ptr<Queue<Item>> frames,
                std::shared_ptr<Queue<Item>> events, dovek_async::TaskHandle<void> reader,
                dovek_async::TaskHandle<void> drain, ExternalAgent wire) {
  // Declared first and so destroyed last: the driver sees the end of the events after the stop
  // below is over.
  FinishOnExit finish_events{events};
  auto ex = co_await dovek_async::current_executor();
  // A child already reaped gives no group, since its pid may by now name another process.
  dovek_child_rpc::GroupKill group(child->reaped() ? std::nullopt : std::optional<pid_t>(child->pid()));
  Pending pending(/*first_id=*/1);
  std::optional<Error> failed;
  std::minstd_rand coin(std::random_device{}());
  auto wake = std::make_shared<dovek_async::Wakeup>(ex);
  // Frames the full event queue could not take yet, in order. With no call waiting for a reply
  // no further frame is taken meanwhile, so the reader and then the agent's output pipe hold the
  // agent back until the driver catches up. While a call waits, frames are read on within a
  // bound: its reply may come after more frames than the driver has taken, and a driver that
  // waits for that reply before it takes more would otherwise wait for ever.
  std::deque<Backlogged> backlog;
  size_t backlog_bytes = 0;

  for (;;) {
    // Subscribing comes before looking at the queues: an item that arrives between the look and
    // the wait still sets `wake`. The other way round, that wake-up could be lost.
    auto from_commands = dovek_async::wake_on_next(*commands->waiters(), ex, wake);
    // Declared outside the ifs so that the subscriptions last until the wait at the end of the
    // pass.
    dovek_async::Subscription from_frames, from_events;
    if (!backlog.empty()) {
      from_events = dovek_async::wake_on_next(*events->waiters(), ex, wake);
      auto offered = dovek_async::TrySend::Sent;
      while (!backlog.empty()) {
        offered = events->try_send(backlog.front().item);
        if (offered != dovek_async::TrySend::Sent) break;
        backlog_bytes -= backlog.front().bytes;
        backlog.pop_front();
      }
      if (offered == dovek_async::TrySend::Closed) {
        failed = Error(Error::Kind::QueueOverflow);
        break;
      }
    }
    // The bounds are tested before a frame is added, so the backlog ends at 4096 frames at most,
    // while its bytes may pass 8 MiB by the one frame that was let in just below it.
    const bool reading =
        backlog.empty() || (pending.awaited() && backlog.size() < kMaxBacklog && backlog_bytes < kMaxBacklogBytes);
    if (reading) from_frames = dovek_async::wake_on_next(*frames->waiters(), ex, wake);
    bool command_ready = commands->ready(), frame_ready = reading && frames->ready();
    if (!command_ready && !frame_ready) {
      auto waiting = wake->wait();
      co_await std::move(waiting);
      continue;
    }
    // With both ready, a coin toss picks one, so neither a flood of frames nor a flood of commands
    // can shut the other out.
    if (command_ready && (!frame_ready || (coin() & 1) != 0)) {
      Command command;
      // Ready with nothing to take means the queue has ended, as when the handle is dropped. That
      // counts as a shutdown and leaves `failed` unset.
      if (!commands->try_receive(command) || std::holds_alternative<ShutdownCommand>(command)) break;
      if (auto* send = std::get_if<SendCommand>(&command)) {
        // The loop does nothing else during a write; the deadline in write_frame bounds how long
        // that lasts.
        auto writing = write_frame(*in, send->frame);
        auto wrote = co_await std::move(writing);
        // After a late or short write, part of a line may already be in the pipe and the next
        // frame would run into it, so a failed write ends the transport.
        if (!wrote) {
          failed = wrote.error();
          break;
        }
        (void)send->done.send(SendResult{});
        continue;
      }
      auto& req = std::get<RequestCommand>(command);
      if (req.shared && !pending.empty()) {
        bool joined = false;
        for (auto& [id, call] : pending.in_flight()) {
          // Params are stored for shared requests only, which is what keeps a plain request in
          // flight from being joined.
          if (call.info.method != req.method || !call.info.params || !(*call.info.params == req.params)) continue;
          // Callers that gave up are swept out before the count, so they take no room from a new
          // one.
          std::erase_if(call.waiters, [](const ReplySender<Result>& w) { return w.is_closed(); });
          if (call.waiters.size() >= kMaxPending) {
            (void)req.reply.send(std::unexpected(Error::Kind::QueueOverflow));
          } else {
            call.waiters.push_back(std::move(req.reply));
          }
          // Set for a refused caller too; otherwise the request just answered would go on to be
          // sent as a frame of its own.
          joined = true;
          break;
        }
        if (joined) continue;
      }
      if (pending.size() >= kMaxPending) {
        (void)req.reply.send(std::unexpected(Error::Kind::QueueOverflow));
        continue;
      }
      // Whatever the reply or a later joiner needs is copied here, before the params are moved
      // into the frame.
      PendingCall call{.method = req.method};
      if (req.method == "thread/resume") {
        if (const Json* thread = req.params.find("threadId"); thread && thread->is_string()) {
          call.resume_thread = thread->as_string();
        }
      }
      if (req.shared) call.params = req.params;
      // Registering the call yields the id that the frame carries. If building or writing the
      // frame fails, pending.clear() below releases the caller.
      const uint64_t id = pending.add(std::move(call), std::move(req.reply));
      auto frame = wire::request(wire, id, req.method, std::move(req.params));
      if (!frame) {
        failed = frame.error();
        break;
      }
      auto writing = write_frame(*in, *frame);
      auto wrote = co_await std::move(writing);
      if (!wrote) {
        failed = wrote.error();
        break;
      }
      continue;
    }
    Item item;
    if (!frames->try_receive(item)) {
      failed = Error(Error::Kind::ProtocolUnavailable);
      break;
    }
    if (!item) {
      failed = item.error();
      break;
    }
    // Three outcomes: an error ends the transport, an id marks a reply, and no id marks an event
    // for the driver.
    auto id = wire::reply_id(wire, *item);
    if (!id) {
      failed = id.error();
      break;
    }
    if (*id) {
      // A reply to no request in flight ends the transport.
      if (!pending.settle(**id, [&](const PendingCall& call) {
            return wire::result(wire, *item, call.method, call.resume_thread);
          })) {
        failed = Error(Error::Kind::InvalidFrame);
        break;
      }
      continue;
    }
    // With a backlog waiting, a new frame must queue behind it even if the events have room again,
    // or it would overtake older ones.
    if (backlog.empty()) {
      auto offered = events->try_send(item);
      if (offered == dovek_async::TrySend::Sent) continue;
      if (offered == dovek_async::TrySend::Closed) {
        failed = Error(Error::Kind::QueueOverflow);
        break;
      }
    }
    const size_t bytes = item->dump().size();
    backlog_bytes += bytes;
    backlog.push_back(Backlogged{.item = std::move(item), .bytes = bytes});
  }

  // The callers still waiting lose their sender unanswered, which command_within reports as
  // ProtocolUnavailable.
  pending.clear();
  // Releases a reader that is waiting for room. Closing the commands next, before the stop, means
  // that a caller need not sit through the grace periods to be refused.
  frames->close();
  commands->close();
  in->close();
  if (failed) {
    // Offered without waiting, since waiting for room would let a lagging driver hold up the stop.
    // Frames still in the backlog are not handed on.
    Item last = std::unexpected(*failed);
    (void)events->try_send(last);
  }
  auto stopping = dovek_child_rpc::stop(child, group.group(), kStop);
  co_await std::move(stopping);
  // Both tasks are ended only after the stop, so stderr is still drained while the agent exits.
  // The abort is needed because a process outside the group could hold a pipe open and keep its
  // reader waiting.
  reader.abort();
  drain.abort();
  try {
    co_await reader.join();
  } catch (...) {
  }
  try {
    co_await drain.join();
  } catch (...) {
  }
}

// Hands the loop `command`, which holds the sending end of `reply`, and waits for the reply, all
// within `deadline`; a caller that gives up closes its end, and a reply that comes as the deadline
// passes is dropped.
template <class T>
Async<T> command_within(std::shared_ptr<Queue<Command>> commands, Command command, ReplyReceiver<T> reply,
                        std::chrono::steady_clock::duration deadline) {
  // One point in time covers both waits: if queueing takes 4 of 30 seconds, 26 are left for the
  // reply.
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::optional<bool> sent;
  auto sending = dovek_async::first_of(dovek_async::into(commands->send(std::move(command)), sent),
                                       dovek_async::sleep_until(until));
  if (co_await std::move(sending) == 1) co_return std::unexpected(Error::Kind::Timeout);
  // A false send means that the loop has closed its command queue.
  if (!*sent) co_return std::unexpected(Error::Kind::ProtocolUnavailable);
  auto settling = reply.settled_by(until);
  if (!co_await std::move(settling)) {
    (void)reply.abandon();
    co_return std::unexpected(Error::Kind::Timeout);
  }
  auto got = reply.try_receive();
  // Settled without a value: the loop dropped the sender without answering.
  if (!got) co_return std::unexpected(Error::Kind::ProtocolUnavailable);
  co_return std::move(*got);
}

}  // namespace

// Set once at the launch and only read after: the loop's task owns everything that changes.
struct Rpc::State {
  std::shared_ptr<Queue<Command>> commands;
  std::shared_ptr<Queue<Item>> events;
  // Filled last, because the loop is spawned with queues this State already holds. The loop gets
  // the queues and not the State, so a handle can go while the loop still runs.
  std::optional<dovek_async::TaskHandle<void>> task;
  pid_t pid = 0;
};

dovek_env::Environment agent_environment(ExternalAgent wire, const dovek_env::Environment& parent) {
  std::map<std::string, std::string, std::less<>> vars;
  dovek_child_rpc::copy_allowed(vars, parent, INHERITED_ENV);
  if (wire == ExternalAgent::Codex || wire == ExternalAgent::Pi)
    dovek_child_rpc::copy_allowed(vars, parent, CODEX_AND_PI_ENV);
  if (wire == ExternalAgent::Pi) dovek_child_rpc::copy_allowed(vars, parent, PI_ENV);
  if (wire == ExternalAgent::Claude) {
    dovek_child_rpc::copy_allowed(vars, parent, CLAUDE_ENV);
    // These names are on none of the lists copied here, so the parent's value does not count:
    // DISABLE_AUTOUPDATER=0 outside becomes 1 for the agent.
    for (auto name : CLAUDE_FIXED_ENV) vars.insert_or_assign(std::string(name), "1");
  }
  return dovek_env::Environment(std::move(vars), parent.home());
}

Async<std::expected<Rpc, Error>> Rpc::launch(dovek_async::Executor ex, dovek_env::Environment env,
                                             std::filesystem::path program, std::filesystem::path cwd,
                                             std::vector<std::string> args, ExternalAgent wire) {
  dovek_process::Spec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env = agent_environment(wire, env);
  spec.cwd = std::move(cwd);
  spec.search = dovek_process::Search::Path;
  spec.path = std::string(env.get("PATH").value_or(""));
  auto spawning = dovek_async::run_off_loop(
      [spec = std::move(spec)]() mutable { return dovek_child_rpc::launch(std::move(spec)); });
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(Error::process_io(std::move(spawned.error())));
  std::shared_ptr<dovek_process::Child> child = std::move(*spawned);

  // release() hands each descriptor over to its stream. The input must belong to the loop alone,
  // because closing it is how the agent is asked to exit.
  auto in = std::make_unique<FdStream>(ex, child->in.release());
  auto out = std::make_unique<FdStream>(ex, child->out.release());
  auto err = std::make_unique<FdStream>(ex, child->err.release());
  auto state = std::make_shared<State>();
  state->commands = std::make_shared<Queue<Command>>(kCommandQueue);
  auto frames = std::make_shared<Queue<Item>>(kReaderQueue);
  state->events = std::make_shared<Queue<Item>>(kEventQueue);
  // Read before `child` is moved into the loop; it also lets pid() answer after the process has
  // ended.
  state->pid = child->pid();

  auto reader = dovek_async::spawn(ex, read_frames(std::move(out), frames, wire));
  auto drain = dovek_async::spawn(ex, drain_stderr(std::move(err)));
  state->task = dovek_async::spawn(
      ex, run(std::move(child), std::move(in), state->commands, frames, state->events, reader, drain, wire));
  co_return Rpc(std::move(state));
}

Rpc::Rpc(Rpc&&) noexcept = default;
Rpc& Rpc::operator=(Rpc&& o) noexcept {
  if (this != &o) {
    // Without this the agent held until now would run on with no handle to stop it. A moved-from
    // handle has no state, hence the test.
    if (state_) state_->commands->finish();
    state_ = std::move(o.state_);
  }
  return *this;
}
Rpc::~Rpc() {
  if (state_) state_->commands->finish();
}

// Like the other calls, this needs a handle that has not been moved from.
pid_t Rpc::pid() const { return state_->pid; }

// A timeout here ends the wait and nothing more; stopping the agent is left to request_within.
Async<Result> Rpc::call(std::string method, Json params, std::chrono::steady_clock::duration deadline,
                        bool shared) const {
  auto [promise, reply] = dovek_async::reply_channel<Result>();
  Command command = RequestCommand{
      .method = std::move(method), .params = std::move(params), .reply = std::move(promise), .shared = shared};
  auto calling = command_within(state_->commands, std::move(command), std::move(reply), deadline);
  co_return co_await std::move(calling);
}

Async<Result> Rpc::request(std::string method, Json params) const {
  auto calling = request_within(std::move(method), std::move(params), kDeadline);
  co_return co_await std::move(calling);
}

Async<Result> Rpc::request_within(std::string method, Json params, std::chrono::steady_clock::duration deadline) const {
  auto calling = call(std::move(method), std::move(params), deadline, /*shared=*/false);
  auto r = co_await std::move(calling);
  if (!r && r.error().kind() == Error::Kind::Timeout) {
    // Does not wait for the stop, which goes on in the background after the caller has its
    // Timeout.
    Command stop = ShutdownCommand{};
    (void)state_->commands->try_send(stop);
  }
  co_return r;
}

Async<Result> Rpc::request_shared(std::string method, Json params) const {
  auto calling = call(std::move(method), std::move(params), kDeadline, /*shared=*/true);
  co_return co_await std::move(calling);
}

// The result comes once the line is written, which does not mean that the agent has read it.
Async<SendResult> Rpc::send(Json frame) const {
  auto [promise, reply] = dovek_async::reply_channel<SendResult>();
  Command command = SendCommand{.frame = std::move(frame), .done = std::move(promise)};
  auto sending = command_within(state_->commands, std::move(command), std::move(reply), kDeadline);
  co_return co_await std::move(sending);
}

Async<void> Rpc::shutdown() const {
  // The copy keeps the queue and the task alive if the handle goes away during the waits. The
  // result of the send is ignored: after the loop's end it is refused, and the join then has
  // nothing to wait for.
  auto state = state_;
  auto sending = state->commands->send(Command(ShutdownCommand{}));
  (void)co_await std::move(sending);
  // Any number of callers may join the loop's task, at once or after its end.
  try {
    co_await state->task->join();
  } catch (...) {
  }
}

Async<std::optional<Item>> Rpc::next_event() const {
  auto op = state_->events->receive();
  co_return co_await std::move(op);
}

Async<std::expected<std::optional<Json>, Error>> Rpc::next_event_until(
    std::optional<std::chrono::steady_clock::time_point> deadline, dovek_async::Wakeup& signal) const {
  // Two layers of "none": the outer one means that no receive finished, the inner one that the
  // events have ended.
  std::optional<std::optional<Item>> item;
  // Without a deadline the sleep is set a year ahead, so the race keeps its three arms and the
  // signal keeps index 2.
  auto until = deadline ? *deadline : std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
  auto race =
      dovek_async::first_of(dovek_async::into(next_event(), item), dovek_async::sleep_until(until), signal.wait());
  size_t first = co_await std::move(race);
  // The queue's receive may have taken a frame as the deadline or the signal won the race: the
  // frame is handed on all the same, never dropped.
  if (!item) {
    if (first == 2) co_return std::nullopt;
    co_return std::unexpected(Error::Kind::Timeout);
  }
  if (!*item) co_return std::unexpected(Error::Kind::ProtocolUnavailable);
  if (!**item) co_return std::unexpected((**item).error());
  co_return std::optional<Json>(std::move(**item).value());
}

}  // namespace dovek_harness::transport
