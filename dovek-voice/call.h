#pragma once

// The handle of a running voice call and the call task's side of it: an unbounded queue of
// commands and a stop mark. The handle only pushes or marks, so it never waits and never fails;
// once the call's side is gone, commands are dropped and a stop finds no one watching.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async/fwd.h"
#include "dovek-voice/outcome.h"

namespace dovek_voice::call {

struct FinishTask {
  outcome::TaskOutcome outcome;
  std::string task_id;
};
struct Mute {
  bool muted = false;
};
struct Interrupt {};

using Command = std::variant<FinishTask, Mute, Interrupt>;

struct Line;

class VoiceCall {
 public:
  explicit VoiceCall(std::shared_ptr<Line> line) : line_(std::move(line)) {}
  VoiceCall(VoiceCall&&) noexcept = default;
  VoiceCall& operator=(VoiceCall&&) noexcept;
  VoiceCall(const VoiceCall&) = delete;
  VoiceCall& operator=(const VoiceCall&) = delete;
  // Dropping the handle ends the call like a stop.
  ~VoiceCall();

  void mute(bool muted) const;
  void interrupt() const;
  void stop() const;
  void finish_task(std::string task_id, outcome::TaskOutcome outcome) const;

 private:
  void push(Command command) const;
  void release();
  std::shared_ptr<Line> line_;
};

// The call task's end: it takes the commands in order and watches the stop mark.
class CallInbox {
 public:
  explicit CallInbox(std::shared_ptr<Line> line) : line_(std::move(line)) {}
  CallInbox(CallInbox&&) noexcept = default;
  CallInbox(const CallInbox&) = delete;
  CallInbox& operator=(const CallInbox&) = delete;
  // From now on the handle's commands are dropped.
  ~CallInbox();

  std::optional<Command> next();
  // True once the stop mark changed since the last call, and for good once the handle is gone.
  bool take_stop();
  // Completes when a command is queued, the stop mark changes or the handle goes, at once when
  // one of them is already there.
  dovek_async::Async<void> changed() const;
  // The same for the stop mark and the handle alone.
  dovek_async::Async<void> stop_changed() const;
  // A command is queued, or the handle is gone (no command comes any more).
  bool has_news() const;

 private:
  std::shared_ptr<Line> line_;
};

// A new call's two ends.
std::pair<VoiceCall, CallInbox> open();

}  // namespace dovek_voice::call
