/*
 * Translates at both borders of a voice call: its events become updates for the terminal
 * interface, and a finished task's outcome becomes what the call is told. An end event passes
 * through ended_text on the way, so its update carries a whole sentence or none. The functions
 * share no state, and the two that convert take their argument by value so that they can move its
 * strings out.
 */
#include "dovek-chat/app/voice/voice.h"

namespace dovek_chat::app::voice {

namespace call = dovek_voice::call;
using dovek_tui::voice::VoiceUpdate;

std::optional<std::string> ended_text(const call::EndCause& cause) {
  using K = call::EndCause::Kind;
  switch (cause.kind) {
    case K::ClientEnded:
      return std::nullopt;
    case K::TimeLimit:
      return "Voice ended: the session reached its time limit. `/voice` starts another.";
    case K::NotInPlan:
      return "Voice ended: it is not included in your organization's plan.";
    case K::TooManySessions:
      return "Voice ended: you already have the most voice sessions open that you can.";
    case K::Unavailable:
      return "Voice ended: the voice service became unavailable.";
    case K::ConnectionLost:
      return "Voice ended: the connection was lost.";
    case K::HelperStopped:
      return "Voice ended: the microphone or speaker stopped.";
    case K::HelperError:
      break;
  }
  // Among the listed kinds only HelperError reads the cause's text: "no device" gives "Voice
  // ended. no device". The others ignore it.
  return "Voice ended. " + cause.text;
}

VoiceUpdate update_of(call::VoiceEvent event) {
  struct V {
    VoiceUpdate operator()(call::Ready) const { return {VoiceUpdate::Ready{}}; }
    VoiceUpdate operator()(call::Levels l) const { return {VoiceUpdate::Levels{l.input, l.output, l.speaking}}; }
    VoiceUpdate operator()(call::UserTranscript& t) const { return {VoiceUpdate::UserTranscript{std::move(t.text)}}; }
    VoiceUpdate operator()(call::AgentTranscript& t) const { return {VoiceUpdate::AgentTranscript{std::move(t.text)}}; }
    VoiceUpdate operator()(call::Busy b) const { return {VoiceUpdate::Busy{b.busy}}; }
    VoiceUpdate operator()(call::TaskRequested& t) const {
      return {VoiceUpdate::TaskRequested{std::move(t.task_id), std::move(t.request)}};
    }
    VoiceUpdate operator()(const call::Ended& e) const { return {VoiceUpdate::Ended{ended_text(e.cause)}}; }
  };
  // The event goes in as an lvalue because the overloads that move strings out take a non-const
  // reference.
  return std::visit(V{}, event);
}

dovek_voice::outcome::TaskOutcome task_result(voice_host::TaskOutcome outcome) {
  using From = voice_host::TaskOutcome::Kind;
  using To = dovek_voice::outcome::TaskOutcome::Kind;
  std::string text = std::move(outcome.text).value_or(std::string());
  switch (outcome.kind) {
    case From::Answer:
      return {To::Answer, std::move(text)};
    case From::Notice:
      return {To::AnswerDisplayed, std::move(text)};
    case From::NoAnswer:
      return {To::Failed, std::move(text)};
    case From::Silent:
      // A silent outcome drops its text even when it has one; the call learns only that the task
      // stopped.
      break;
  }
  return {To::Stopped, {}};
}

}  // namespace dovek_chat::app::voice
