#pragma once

// What an external session asks of the native agent it runs on: the launched agent's driver as
// the session sees it. The driver of each agent implements it; tests give a scripted stand-in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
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
#include "session-store/records/external_agent.h"

namespace dovek_app_server::backend::external {

using dovek_harness::permissions::PermissionMode;
using AgentError = dovek_harness::Error;
using AgentDone = std::expected<void, AgentError>;
// Per question id, the chosen texts.
using Answers = std::map<std::string, std::vector<std::string>>;

using dovek_session_store::external_agent::ExternalAgent;

// A copy of a Pi or Claude Code session that ends just before one of its user messages.
struct ForkRequest {
  std::string identity;  // the native session copied
  std::string message;   // the native id of the user message the copy stops before
  std::string model;
  PermissionMode permission = PermissionMode::Ask;
  std::filesystem::path cwd;
};

// "codex", "pi" or "claude".
std::string_view agent_word(ExternalAgent kind);

class Agent {
 public:
  using Json = dovek_formats::json::Value;

  virtual ~Agent() = default;

  virtual ExternalAgent kind() const = 0;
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

  // The native conversation's identity, as the transcript records it.
  virtual std::string native_identity() const = 0;
  // Codex: the turn that holds item `target` (`by_item`) or the turn `target` itself; none when
  // the thread's history does not hold it. The other agents keep no such history: none.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::optional<std::string>, AgentError>> read_history(
      std::string target, bool by_item) = 0;
  // Codex: cuts the thread just before `before_turn`, under the agent's control lock.
  [[nodiscard]] virtual dovek_async::Async<AgentDone> revert(std::string before_turn) = 0;
  // Pi and Claude Code: a new agent on a new native session, the copy `request` names; the
  // session copied is left as it is, and no new process is left running when it fails.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::shared_ptr<Agent>, AgentError>> fork(
      dovek_async::Executor ex, ForkRequest request) const = 0;
  // Pi: the id of the one user prompt of the saved session `identity` stored within `window`
  // (milliseconds since the epoch, both ends included), with the text `prompt` when one is given.
  // Reads Pi's session file.
  [[nodiscard]] virtual std::expected<std::string, AgentError> prompt_entry(
      std::string_view identity, const std::filesystem::path& cwd, std::pair<uint64_t, uint64_t> window,
      const std::optional<std::string>& prompt) const = 0;
};

}  // namespace dovek_app_server::backend::external
