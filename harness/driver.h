#pragma once

// The one handle on a running native agent: Codex, Pi or Claude Code behind the same
// operations, each forwarded to the agent's own procedure and its result handed back unchanged.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "formats/json_value.h"
#include "harness/error.h"
#include "harness/event.h"
#include "harness/input.h"
#include "harness/permissions.h"
#include "harness/prompt_catalog.h"
#include "harness/wire.h"

namespace dovek_harness::codex {
class Codex;
}
namespace dovek_harness::pi {
class Pi;
}
namespace dovek_harness::claude {
class Claude;
}

namespace dovek_harness::driver {

using Json = dovek_formats::json::Value;
using Done = std::expected<void, Error>;
using permissions::PermissionMode;
// The user's answers to a question event: per question id, the chosen labels.
using Answers = std::map<std::string, std::vector<std::string>>;

// Whether a model takes images, from its list of input kinds (the "input" member of the model
// object an agent reports; null when the member is missing): true when it is an array holding
// the string "image", exactly.
bool input_has_image(const dovek_formats::json::Value* input);

// Callers share a driver through a std::shared_ptr; the operations may run at the same time from
// the session's event task and the tasks that start, steer, answer or change settings, all on the
// loop that launched the agent (the session's), where each agent takes its turns in the order they
// asked. The last handle gone releases the agent state and with it the transport, which ends the
// process.
class Driver {
 public:
  // In the agent kind's order: 0 Codex, 1 Pi, 2 Claude Code.
  using Agent = std::variant<std::shared_ptr<codex::Codex>, std::shared_ptr<pi::Pi>, std::shared_ptr<claude::Claude>>;

  explicit Driver(Agent agent);
  explicit Driver(std::shared_ptr<codex::Codex> agent) : Driver(Agent(std::move(agent))) {}
  explicit Driver(std::shared_ptr<pi::Pi> agent) : Driver(Agent(std::move(agent))) {}
  explicit Driver(std::shared_ptr<claude::Claude> agent) : Driver(Agent(std::move(agent))) {}

  ExternalAgent kind() const { return static_cast<ExternalAgent>(agent_.index()); }
  const Agent& agent() const { return agent_; }
  // The agent's own state, for what only that agent does (rewinds, forks); null for another kind.
  codex::Codex* codex() const;
  pi::Pi* pi() const;
  claude::Claude* claude() const;

  // Never waits on the agent.
  std::string model() const;
  // Pi has no sandbox and no approval gate: always full access.
  PermissionMode permission() const;

  // Pi takes only full access, which needs nothing sent.
  [[nodiscard]] dovek_async::Async<Done> set_permission_mode(PermissionMode mode);
  // Switches model and effort and proves the agent took them; the stored model changes only then.
  [[nodiscard]] dovek_async::Async<Done> apply_model_settings(std::string model, std::optional<std::string> effort);
  [[nodiscard]] dovek_async::Async<std::expected<prompt_catalog::Catalog, Error>> list_prompts();

  [[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> start_turn(input::Input input);
  [[nodiscard]] dovek_async::Async<Done> steer(std::string turn_id, std::string input_id, input::Input input);
  // One event at a time, in the agent's order; an error ends the events and the caller then shuts
  // the driver down.
  [[nodiscard]] dovek_async::Async<std::expected<event::Event, Error>> next_event();
  [[nodiscard]] dovek_async::Async<Done> interrupt(std::string turn_id);
  // Stops the agent; Claude Code's running turn is interrupted first, whatever comes of that.
  dovek_async::Async<void> shutdown();

  // The request ids go back exactly as the events carried them.
  [[nodiscard]] dovek_async::Async<Done> answer(Json request_id, Answers answers);
  // Declines a request Dovek does not support; never accepts anything.
  [[nodiscard]] dovek_async::Async<Done> respond(Json request_id);
  // Pi never asks for approvals: InvalidFrame, nothing sent.
  [[nodiscard]] dovek_async::Async<Done> approve(Json request_id, bool allow);

 private:
  Agent agent_;
};

// The answers as Pi and Claude Code take them: {question id: {"answers": [label, ...]}, ...}.
Json answers_json(const Answers& answers);

}  // namespace dovek_harness::driver
