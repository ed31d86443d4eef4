#include "dovek-voice/call.h"

#include <functional>
#include <limits>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/waiters.h"

namespace dovek_voice::call {

// The two ends meet only through two queues, which either end may use from any thread: the
// commands in order, and the stop mark, which overtakes them. Both are finished when the handle
// goes (what waits still comes out) and closed when the call's side goes (what waits is dropped).
struct Line {
  dovek_async::Queue<Command> commands{std::numeric_limits<size_t>::max()};
  dovek_async::Queue<std::monostate> stop{1};  // one mark at most; more of them are the same one
};

namespace {

void end(Line& line, bool handle) {
  if (handle) {
    line.commands.finish();
    line.stop.finish();
  } else {
    line.commands.close();
    line.stop.close();
  }
}

// `line`, held by the frame, keeps `queue` while it is waited on.
template <class T>
dovek_async::Async<void> until_ready([[maybe_unused]] std::shared_ptr<Line> line, dovek_async::Queue<T>& queue) {
  std::function<bool()> ready = [&queue] { return queue.ready(); };
  auto op = dovek_async::wait_until(queue.waiters(), std::move(ready));
  co_await std::move(op);
}

}  // namespace

VoiceCall& VoiceCall::operator=(VoiceCall&& other) noexcept {
  if (this != &other) {
    release();
    line_ = std::move(other.line_);
  }
  return *this;
}

VoiceCall::~VoiceCall() { release(); }

void VoiceCall::release() {
  if (!line_) return;
  end(*line_, /*handle=*/true);
  line_.reset();
}

void VoiceCall::push(Command command) const {
  if (!line_) return;  // moved from
  // The queue has room for ever; once the call's side is gone it takes nothing.
  (void)line_->commands.try_send(command);
}

void VoiceCall::mute(bool muted) const { push(Mute{muted}); }

void VoiceCall::interrupt() const { push(Interrupt{}); }

void VoiceCall::finish_task(std::string task_id, outcome::TaskOutcome outcome) const {
  push(FinishTask{std::move(outcome), std::move(task_id)});
}

void VoiceCall::stop() const {
  if (!line_) return;  // moved from
  std::monostate mark;
  (void)line_->stop.try_send(mark);
}

CallInbox::~CallInbox() {
  if (line_) end(*line_, /*handle=*/false);
}

std::optional<Command> CallInbox::next() {
  Command c;
  if (!line_->commands.try_receive(c)) return std::nullopt;
  return c;
}

bool CallInbox::take_stop() {
  std::monostate mark;
  // Once the handle is gone the finished queue stays ready.
  return line_->stop.try_receive(mark) || line_->stop.ready();
}

dovek_async::Async<void> CallInbox::changed() const {
  auto line = line_;
  auto race = dovek_async::first_of(until_ready(line, line->commands), until_ready(line, line->stop));
  (void)co_await std::move(race);
}

dovek_async::Async<void> CallInbox::stop_changed() const { return until_ready(line_, line_->stop); }

bool CallInbox::has_news() const { return line_->commands.ready(); }

std::pair<VoiceCall, CallInbox> open() {
  auto line = std::make_shared<Line>();
  return {VoiceCall(line), CallInbox(line)};
}

}  // namespace dovek_voice::call
