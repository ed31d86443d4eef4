#pragma once

// What an external session asks of the native agent it runs on: the launched agent's driver as
// the session sees it. The driver of each agent implements it; tests give a scripted stand-in.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "formats/json_value.h"
#include "harness/error.h"
#include "harness/event.h"
#include "harness/input.h"
#include "harness/permissions.h"
#include "harness/prompt_catalog.h"

namespace dovek_app_server::backend::external {

using dovek_harness::permissions::PermissionMode;
using AgentError = dovek_harness::Error;
using AgentDone = std::expected<void, AgentError>;
// Per question id, the chosen texts.
using Answers = std::map<std::string, std::vector<std::string>>;

enum class AgentKind : uint8_t { Codex, Pi, Claude };

// "codex", "pi" or "claude".
std::string_view agent_word(AgentKind kind);

class Agent {
 public:
  using Json = dovek_formats::json::Value;

  virtual ~Agent() = default;

  virtual AgentKind kind() const = 0;
  // The model the agent runs now.
  virtual std::string model() const = 0;
  virtual PermissionMode permission() const = 0;
  // Whether past messages can be edited: a Codex agent that cannot revert its thread cannot.
  virtual bool can_edit() const = 0;
  // Whether the current model takes images.
  virtual bool takes_images() const = 0;

  // The agent's next event; an error when its process ended or its stream broke. One reader.
  [[nodiscard]] virtual dovek_async::Async<std::expected<dovek_harness::event::Event, AgentError>> next_event() = 0;
  // Hands the agent a turn's input; gives the agent's id of the new turn.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::string, AgentError>> start_turn(
      dovek_harness::input::Input input) = 0;
  // Hands a message to the running turn; `input_id` comes back when the agent takes it up.
  [[nodiscard]] virtual dovek_async::Async<AgentDone> steer(std::string native_turn, std::string input_id,
                                                            dovek_harness::input::Input input) = 0;
  [[nodiscard]] virtual dovek_async::Async<AgentDone> interrupt(std::string native_turn) = 0;
  // Switches the agent's mode and waits until it shows the new one.
  [[nodiscard]] virtual dovek_async::Async<AgentDone> set_permission_mode(PermissionMode mode) = 0;
  // Puts model and effort into the agent and waits until it confirms them.
  [[nodiscard]] virtual dovek_async::Async<AgentDone> apply_model_settings(std::string model,
                                                                           std::optional<std::string> effort) = 0;
  // Declines a request of the agent without an answer.
  [[nodiscard]] virtual dovek_async::Async<AgentDone> respond(Json handle) = 0;
  [[nodiscard]] virtual dovek_async::Async<AgentDone> answer(Json handle, Answers answers) = 0;
  [[nodiscard]] virtual dovek_async::Async<AgentDone> approve(Json handle, bool approved) = 0;
  // The commands and skills the agent offers.
  [[nodiscard]] virtual dovek_async::Async<std::expected<dovek_harness::prompt_catalog::Catalog, AgentError>>
  list_prompts() = 0;
  // Stops the agent's process and waits for it; safe to call more than once.
  [[nodiscard]] virtual dovek_async::Async<void> shutdown() = 0;
};

}  // namespace dovek_app_server::backend::external
