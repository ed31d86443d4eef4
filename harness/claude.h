#pragma once

// A Claude Code process carrying a Dovek session's turns: started in stream-json mode under a
// permission mode and foreground policy it must confirm, its one running turn, interrupts,
// permission changes and the fork of its session before a prompt.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/fwd.h"
#include "async/serial.h"
#include "env/environment.h"
#include "formats/json_value.h"
#include "harness/claude/interactions.h"
#include "harness/error.h"
#include "harness/event.h"
#include "harness/input.h"
#include "harness/permissions.h"
#include "harness/transport.h"

namespace dovek_async {
class Wakeup;
}

namespace dovek_harness::claude {

using Json = dovek_formats::json::Value;
using Done = std::expected<void, Error>;
using permissions::PermissionMode;

inline constexpr size_t kMaxSteering = 128;
inline constexpr const char* kUnfinishedTool = "Native turn ended before this tool returned a result";

// "default", "auto" or "bypassPermissions".
std::string_view mode_word(PermissionMode mode);

// The one running turn.
struct Active {
  std::string prompt_id;  // the turn id
  std::optional<std::string> current_input;
  std::chrono::steady_clock::time_point deadline;
  std::set<std::string> steering;
  std::map<std::string, std::string> open_tools;  // tool_use id, tool name
  uint64_t messages = 0;
  bool prompt_started = false, interrupted = false, failed = false;

  std::string tool_item(const std::string& tool_use) const { return prompt_id + "-" + tool_use; }
  std::string message_item() const { return prompt_id + "-message-" + std::to_string(messages); }
  // Ends every open tool as failed, in the open tools' order.
  void close_tools(std::vector<event::Event>& out);
  bool owns_result(const Json& result) const;
  // A step Claude Code cut short to take a waiting steering input: the turn goes on.
  bool steer_interrupted_step(const Json& result) const;
};

struct TurnState {
  std::deque<event::Event> events;
  std::optional<Active> active;
  std::map<std::string, interactions::Dialog, std::less<>> dialogs;
};

// The three policy variables must be effective as "1".
[[nodiscard]] Done validate_policy(const Json& settings);

struct ForkPoint {
  std::string session_id, message;
};

class Claude {
 public:
  [[nodiscard]] static dovek_async::Async<std::expected<std::shared_ptr<Claude>, Error>> launch(
      dovek_async::Executor ex, dovek_env::Environment env, std::filesystem::path cwd,
      std::optional<std::string> resume, std::optional<std::string> model, PermissionMode mode,
      std::optional<ForkPoint> fork_point = std::nullopt);
  // A new session holding the conversation before `prompt` (empty when it was the first).
  [[nodiscard]] static dovek_async::Async<std::expected<std::shared_ptr<Claude>, Error>> fork(
      dovek_async::Executor ex, dovek_env::Environment env, std::filesystem::path cwd, std::string session_id,
      std::string prompt, std::string model, PermissionMode mode);

  Claude(dovek_async::Executor ex, std::string session_id, std::filesystem::path cwd, Json commands, transport::Rpc rpc,
         std::string model, PermissionMode mode);

  const std::string& session_id() const { return session_id_; }
  const std::filesystem::path& cwd() const { return cwd_; }
  const Json& commands() const { return commands_; }
  const transport::Rpc& rpc() const { return rpc_; }
  std::string model() const;
  PermissionMode current_permission() const;

  // The line that every use of the turn state takes, one at a time in the order they asked.
  const dovek_async::Serial& turns() const { return turns_; }
  TurnState& turn_state() { return state_; }
  dovek_async::Wakeup& turn_signal() { return *signal_; }

  // Registers the turn under a fresh UUID, then sends the prompt as a user message.
  [[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> start_turn(input::Input input);
  // Only once the prompt has started and before an interrupt.
  [[nodiscard]] dovek_async::Async<Done> steer(std::string turn_id, std::string input_id, input::Input input);

  [[nodiscard]] dovek_async::Async<Done> set_permission_mode(PermissionMode mode);
  // Switches the model, sends the effort with the foreground policy and reads both back.
  [[nodiscard]] dovek_async::Async<Done> apply_model_settings(std::string model, std::optional<std::string> effort);
  [[nodiscard]] dovek_async::Async<Done> interrupt(std::string turn_id);

  // Answers to Claude Code's tool requests. Approving a question refuses it, as a decline does:
  // an approval cannot answer the questions, and the agent must not be left waiting.
  [[nodiscard]] dovek_async::Async<Done> approve(Json request_id, bool allow);
  [[nodiscard]] dovek_async::Async<Done> answer(Json request_id, Json answer);
  [[nodiscard]] dovek_async::Async<Done> decline(Json request_id);

  // The user-message uuid an item id of a turn starts with.
  static std::optional<std::string> user_id_from_item(std::string_view item_id);

 private:
  std::string session_id_;
  std::filesystem::path cwd_;
  Json commands_;
  transport::Rpc rpc_;
  // The loop's that launched the driver: its session's, which alone uses it and awaits each of
  // its operations there. So the line needs no lock.
  dovek_async::Serial turns_;
  TurnState state_;
  std::string model_;
  PermissionMode mode_;
  std::shared_ptr<dovek_async::Wakeup> signal_;
};

// The arguments Claude Code starts with.
std::vector<std::string> launch_args(PermissionMode mode, const std::string& session_id, bool resume,
                                     const std::optional<ForkPoint>& fork_point,
                                     const std::optional<std::string>& model);

}  // namespace dovek_harness::claude
