#pragma once

// A running Pi process carrying a Dovek session's turns: started for a new or a saved Pi
// session, its dialogs taken, answered or cancelled, and its session forked at a user prompt
// found in Pi's own session file.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "async/serial.h"
#include "env/environment.h"
#include "formats/json_value.h"
#include "harness/error.h"
#include "harness/event.h"
#include "harness/input.h"
#include "harness/pi/identity.h"
#include "harness/transport.h"

namespace dovek_async {
class Wakeup;
}

namespace dovek_harness::pi {

using Json = dovek_formats::json::Value;
using Done = std::expected<void, Error>;

// One question Pi waits on: a choice among options, or a yes or no.
struct Select {
  std::vector<std::string> options;
};
struct Confirm {};
using Dialog = std::variant<Select, Confirm>;

inline constexpr size_t kMaxDialogs = 16;
inline constexpr size_t kMaxSteers = 128;

// The one running Pi turn.
struct TurnRecord {
  std::string id;
  std::chrono::steady_clock::time_point deadline;
  std::deque<std::pair<std::string, std::string>> pending_steers;  // input id, text
  std::map<std::string, std::string> open_tools;                   // toolCallId, output so far
  size_t messages = 0;
  bool prompt_echoed = false, prompt_answered = false, interrupted = false;
  int phase = 0;  // 0 waiting, 1 running, 2 settled
  event::TurnOutcome outcome = event::TurnOutcome::Completed;
};

struct TurnState {
  std::optional<TurnRecord> turn;
  std::map<std::string, Dialog, std::less<>> dialogs;
};

// The model name of Pi's state: provider, "/", id.
[[nodiscard]] std::expected<std::string, Error> native_model(const Json& state);
// A user message's prompt text: its string content, or its text parts joined.
std::string prompt_text(const Json& message);

class Pi {
 public:
  // Starts pi in `cwd` for the saved session `identity_text` (checked against its file first)
  // or a new one; no Pi process is left running when it fails.
  [[nodiscard]] static dovek_async::Async<std::expected<std::shared_ptr<Pi>, Error>> launch(
      dovek_async::Executor ex, dovek_env::Environment env, std::filesystem::path cwd,
      std::optional<std::string> identity_text, std::optional<std::string> model);

  Pi(dovek_async::Executor ex, dovek_env::Environment env, transport::Rpc rpc, std::filesystem::path program,
     std::filesystem::path cwd, identity::Identity id, std::string id_text, std::string model, bool images);

  const transport::Rpc& rpc() const { return rpc_; }
  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& cwd() const { return cwd_; }
  identity::Identity identity() const;
  std::string identity_text() const;
  std::string model() const;
  bool images() const { return images_; }

  // The line that every use of the turn state takes, one at a time in the order they asked.
  const dovek_async::Serial& turns() const { return turns_; }
  TurnState& turn_state() { return state_; }
  dovek_async::Wakeup& turn_signal() { return *signal_; }

  // Registers the turn, then hands Pi the prompt; gives the turn id "pi-turn-" and a UUID.
  [[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> start_turn(input::Input input);
  // Only while the turn runs (after agent_start, before agent_settled, not interrupted).
  [[nodiscard]] dovek_async::Async<Done> steer(std::string turn_id, std::string input_id, input::Input input);

  // Marks the turn interrupted, clears Pi's queue, cancels the turn's dialogs and aborts; the
  // turn's end comes through the events. Another turn's id sends nothing.
  [[nodiscard]] dovek_async::Async<Done> interrupt(std::string turn_id);

  // Removes the dialog; while a turn runs, its prompt gets 30 more seconds.
  [[nodiscard]] dovek_async::Async<std::optional<Dialog>> take_dialog(std::string request_id);
  [[nodiscard]] dovek_async::Async<Done> cancel_dialog(Json request_id);
  [[nodiscard]] dovek_async::Async<Done> answer(Json request_id, Json answers);
  // Continues from `entry_id` in a new Pi session, which becomes the driver's.
  [[nodiscard]] dovek_async::Async<Done> fork(std::string entry_id, std::string session_model);
  // Switches model and thinking level ("none" is Pi's "off"), then proves them on Pi's state.
  // Without an effort, the level Pi would choose for the model comes from a second, short-lived
  // Pi process.
  [[nodiscard]] dovek_async::Async<Done> apply_model_settings(std::string model, std::optional<std::string> effort);

  // The id of the one user prompt of the saved session within the timestamp window (and with
  // that text, when given). Blocking.
  [[nodiscard]] static std::expected<std::string, Error> prompt_entry(std::string_view identity_text,
                                                                      const std::filesystem::path& cwd,
                                                                      std::pair<uint64_t, uint64_t> window,
                                                                      const std::optional<std::string>& prompt);

 private:
  dovek_env::Environment env_;  // the launch's, for the level probe
  transport::Rpc rpc_;
  std::filesystem::path program_, cwd_;
  // The loop's that launched the driver: its session's, which alone uses it and awaits each of
  // its operations there. So the line needs no lock.
  identity::Identity identity_;
  std::string identity_text_;
  std::string model_;
  bool images_;
  dovek_async::Serial turns_;
  TurnState state_;
  std::shared_ptr<dovek_async::Wakeup> signal_;
};

}  // namespace dovek_harness::pi
