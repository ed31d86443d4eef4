/*
 * Adapts a voice call to the abstract control interface. The adapter owns the call and hands each
 * operation straight to it, adding no state or checks of its own, and the factory moves a call in
 * and returns it behind the interface pointer.
 */
#include "dovek-chat/program/voice_control.h"

#include "dovek-voice/call.h"

namespace velmora::voice {

namespace {

using dovek_voice::outcome::TaskOutcome;

class CallControl final : public dovek_voice::control::VoiceControl {
 public:
  explicit CallControl(dovek_voice::call::VoiceCall call) : call_(std::move(call)) {}
  void mute(bool muted) override { call_.mute(muted); }
  void interrupt() override { call_.interrupt(); }
  void stop() override { call_.stop(); }
  void finish_task(std::string task_id, TaskOutcome outcome) override {
    call_.finish_task(std::move(task_id), std::move(outcome));
  }

 private:
  dovek_voice::call::VoiceCall call_;
};

}  // namespace

std::unique_ptr<dovek_voice::control::VoiceControl> control_for(dovek_voice::call::VoiceCall call) {
  return std::make_unique<CallControl>(std::move(call));
}

}  // namespace velmora::voice
