#pragma once

// The hint the footer shows under the composer, the agents-stage hint's deadline and the armed
// first Esc of a double Esc. Each change of the hint counts a generation, so that a timed hint's
// expiry clears only the hint it was set for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "async/fwd.h"

namespace dovek_chat::app::drawing {

class FooterHints {
 public:
  // The values of `drawing::render::FooterHint`.
  static constexpr uint8_t kShortcutsHelp = 0, kEscAgain = 1, kUndoClear = 2, kComposerEmpty = 3, kComposerText = 4;

  uint8_t shown() const { return hint_; }
  uint64_t generation() const { return generation_; }
  // Shows `hint`, a new generation even when it was shown already.
  uint64_t show(uint8_t hint) {
    hint_ = hint;
    return ++generation_;
  }
  // The composer's own hint, for an empty composer or one with text; a new generation only on a change.
  void follow_composer(bool empty) {
    const uint8_t want = empty ? kComposerEmpty : kComposerText;
    if (hint_ != want) show(want);
  }
  // A timed hint's time is up: it gives way unless a later change replaced it.
  void expire(uint64_t generation) {
    if (generation == generation_) show(kComposerEmpty);
  }

  // The agents-stage hint shows until this deadline.
  const std::optional<std::chrono::steady_clock::time_point>& stage_deadline() const { return stage_deadline_; }
  void set_stage_deadline(std::chrono::steady_clock::time_point deadline) { stage_deadline_ = deadline; }
  bool stage_shown() const { return stage_deadline_ && std::chrono::steady_clock::now() < *stage_deadline_; }

  // The first Esc of a double Esc: until when a second one counts, and whether the composer was empty.
  struct EscapeArm {
    std::chrono::steady_clock::time_point deadline;
    bool composer_empty = false;
  };
  const std::optional<EscapeArm>& escape_arm() const { return escape_arm_; }
  void arm_escape(EscapeArm arm) { escape_arm_ = arm; }
  void disarm_escape() { escape_arm_.reset(); }

 private:
  uint8_t hint_ = kComposerEmpty;
  uint64_t generation_ = 0;
  std::optional<std::chrono::steady_clock::time_point> stage_deadline_;
  std::optional<EscapeArm> escape_arm_;
};

// Shows `value` on the footer until `duration` has passed, unless a later hint replaced it.
void show_for(FooterHints& hints, uint8_t value, std::chrono::milliseconds duration, dovek_async::Executor ex,
              std::function<void(uint64_t generation)> expired);

}  // namespace dovek_chat::app::drawing
