#include "dovek-voice/call.h"

#include <deque>
#include <functional>
#include <mutex>

#include "async/awaitable.h"

#include "async/waiters.h"

namespace dovek_voice::call {

struct Line {
  std::mutex mu;
  std::deque<Command> commands;
  bool stop_marked = false;
  bool handle_gone = false;
  bool inbox_gone = false;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
};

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
  {
    std::lock_guard lock(line_->mu);
    line_->handle_gone = true;
  }
  line_->waiters->notify_all();
  line_.reset();
}

void VoiceCall::push(Command command) const {
  if (!line_) return;  // moved from
  {
    std::lock_guard lock(line_->mu);
    if (line_->inbox_gone) return;
    line_->commands.push_back(std::move(command));
  }
  line_->waiters->notify_all();
}

void VoiceCall::mute(bool muted) const { push(Mute{muted}); }

void VoiceCall::interrupt() const { push(Interrupt{}); }

void VoiceCall::finish_task(std::string task_id, outcome::TaskOutcome outcome) const {
  push(FinishTask{std::move(outcome), std::move(task_id)});
}

void VoiceCall::stop() const {
  if (!line_) return;  // moved from
  {
    std::lock_guard lock(line_->mu);
    if (line_->inbox_gone) return;
    line_->stop_marked = true;
  }
  line_->waiters->notify_all();
}

CallInbox::~CallInbox() {
  if (!line_) return;
  std::lock_guard lock(line_->mu);
  line_->inbox_gone = true;
  line_->commands.clear();
}

std::optional<Command> CallInbox::next() {
  std::lock_guard lock(line_->mu);
  if (line_->commands.empty()) return std::nullopt;
  Command c = std::move(line_->commands.front());
  line_->commands.pop_front();
  return c;
}

bool CallInbox::take_stop() {
  std::lock_guard lock(line_->mu);
  return std::exchange(line_->stop_marked, false) || line_->handle_gone;
}

dovek_async::Async<void> CallInbox::changed() const {
  auto line = line_;
  std::function<bool()> ready = [line] {
    std::lock_guard lock(line->mu);
    return !line->commands.empty() || line->stop_marked || line->handle_gone;
  };
  return dovek_async::wait_until(line->waiters, std::move(ready));
}

dovek_async::Async<void> CallInbox::stop_changed() const {
  auto line = line_;
  std::function<bool()> ready = [line] {
    std::lock_guard lock(line->mu);
    return line->stop_marked || line->handle_gone;
  };
  return dovek_async::wait_until(line->waiters, std::move(ready));
}

bool CallInbox::has_news() const {
  std::lock_guard lock(line_->mu);
  return !line_->commands.empty() || line_->handle_gone;
}

std::pair<VoiceCall, CallInbox> open() {
  auto line = std::make_shared<Line>();
  return {VoiceCall(line), CallInbox(line)};
}

}  // namespace dovek_voice::call
