#pragma once

// The chat's running voice call, and the answer of the turn a voice task runs while one runs: a
// part of the interface that the turn and the side conversation stop and read.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/voice.h"
#include "dovek-voice/call.h"

namespace dovek_chat::app::voice_call {

class Voice {
 public:
  // The running call; its strip tells whether the assistant speaks.
  struct Call {
    dovek_voice::call::VoiceCall call;
    bool muted = false;
    uint64_t number = 0;
    dovek_tui::voice::VoiceStrip strip{};
    // A key asked the assistant to stop speaking; cleared once it has stopped.
    bool interrupt_requested = false;
  };
  // The text after the turn's last tool call, and whether the turn ended as it should.
  struct Answer {
    std::string text;
    bool answered = false;
  };

  // None while no call runs.
  [[nodiscard]] Call* call() { return call_ ? &*call_ : nullptr; }
  [[nodiscard]] const Call* call() const { return call_ ? &*call_ : nullptr; }
  void start(Call call) { call_ = std::move(call); }
  // The call, which no longer runs here; none if none ran.
  std::optional<Call> take() { return std::exchange(call_, std::nullopt); }
  void end() { call_.reset(); }
  // Both need a running call.
  void toggle_mute() {
    call_->muted = !call_->muted;
    call_->strip.muted = call_->muted;
    call_->call.mute(call_->muted);
  }
  // Asks the assistant, once, to stop speaking.
  void interrupt_speaking() {
    if (!call_->strip.speaking || call_->interrupt_requested) return;
    call_->interrupt_requested = true;
    call_->call.interrupt();
  }

  // F9 mutes or unmutes the call and is taken (true); any other key, while the assistant speaks,
  // asks it once to stop and goes on. No key is taken while no call runs.
  bool key(const dovek_tui::custom_terminal::input::Key& key) {
    if (!call_) return false;
    if (key.code == dovek_tui::custom_terminal::input::KeyCode::F && key.number == 9) {
      toggle_mute();
      return true;
    }
    interrupt_speaking();
    return false;
  }

  // None while no voice task's turn runs.
  [[nodiscard]] Answer* answer() { return answer_ ? &*answer_ : nullptr; }
  void await_answer() { answer_ = Answer{}; }
  std::optional<Answer> take_answer() { return std::exchange(answer_, std::nullopt); }

 private:
  std::optional<Call> call_;
  std::optional<Answer> answer_;
};

}  // namespace dovek_chat::app::voice_call
