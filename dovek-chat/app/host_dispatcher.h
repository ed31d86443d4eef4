#pragma once

// What the interface still asks of the program that hosts it, beyond the server session and the
// services of its own: the memory dialogs, voice calls, remote control and the base of `/status`.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/app/voice_host/outcome.h"
#include "dovek-tui/display/settings.h"
#include "dovek-tui/memory_dialog.h"
#include "dovek-tui/status/snapshot.h"
#include "dovek-tui/voice.h"

namespace dovek_tui::app::host_dispatcher {

// A running voice call as the interface drives it; after the call has ended these do nothing.
class VoiceCall {
 public:
  virtual ~VoiceCall() = default;
  virtual void mute(bool muted) = 0;
  // The assistant stops speaking.
  virtual void interrupt() = 0;
  virtual void stop() = 0;
  // Tells the voice model how the work it handed over as `task_id` ended.
  virtual void finish_task(std::string task_id, voice_host::TaskOutcome outcome) = 0;
};
// Where a call's updates go, in order, from any thread.
using VoiceEvents = std::function<void(voice::VoiceUpdate)>;

// Remote control as the chat program sees it: a line of text about it and its state.
struct RemoteStatus {
  enum class State : uint8_t { Off, On, Unknown };
  std::string text;
  State state = State::Unknown;
};
// How turning remote control on or off ended, with the sentence to show.
struct RemoteChange {
  enum class Kind : uint8_t { NeedsSignIn, Done, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

class HostDispatcher {
 public:
  virtual ~HostDispatcher() = default;
  // What the dialogs ask of the program; by default each answers as a program without it would.
  // What the memory dialog starts from, and the entries a forget query finds.
  [[nodiscard]] virtual std::expected<memory_dialog::MemoryData, std::string> memory_state() const;
  [[nodiscard]] virtual std::expected<std::vector<memory_dialog::ForgetMatch>, std::string> forget_candidates(
      std::string_view query) const;
  // Carries out one of the memory dialog's changes (not its copy or edit): what the dialog shows
  // afterwards, or the failure's text. `plan_mode`: the session may not change memory.
  [[nodiscard]] virtual dovek_async::Async<std::expected<memory_dialog::MemoryData, std::string>> run_memory_action(
      memory_dialog::MemoryDialogOutcome action, bool plan_mode) const;
  // Tells the memory worker which model the shown session uses.
  virtual void set_foreground_model(const dovek_client::settings::SessionSettings& settings) const = 0;
  // A voice call whose updates go to `events`, or the sentence that says why there is none.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::unique_ptr<VoiceCall>, std::string>> start_voice_call(
      VoiceEvents events) const = 0;
  [[nodiscard]] virtual dovek_async::Async<RemoteStatus> remote_control_status() const = 0;
  // The change runs on by itself when the caller stops waiting.
  [[nodiscard]] virtual dovek_async::Async<RemoteChange> change_remote_control(bool on) const = 0;
  // The base of `/status`: every row as the program knows it apart from the session; none prints
  // nothing, an error ends the command.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::optional<status::StatusSnapshot>, std::string>>
  status_snapshot() const = 0;
};

}  // namespace dovek_tui::app::host_dispatcher
