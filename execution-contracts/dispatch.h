#pragma once

// The one interface through which the conversation engine sees a source of tools. Every
// operation may run at the same time as any other, from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/fwd.h"
#include "execution-contracts/cancel.h"
#include "execution-contracts/outcome.h"
#include "execution-contracts/progress.h"
#include "execution-contracts/tool_surface.h"
#include "formats/json_value.h"
#include "mirel-core/completion/request.h"

namespace dovek_execution_contracts::dispatch {

using dovek_formats::json::Value;
using mirel_core::completion::request::ToolDefinition;

// Who serves a call; telemetry names them "native", "mcp" and "unresolved".
enum class DispatchKind : uint8_t { Native = 0, Mcp = 1, Unresolved = 2 };
std::string_view dispatch_kind_name(DispatchKind k);

// The call that the engine records and reports for a call (name, arguments).
struct EffectiveCall {
  std::string name;
  Value arguments;
};

// What the engine hands to prepare_turn; sources that need nothing ignore it.
struct TurnPreparation {
  std::string prompt;
};

class ToolDispatch {
 public:
  virtual ~ToolDispatch() = default;

  // Brings the source's tool set up to date before a turn. Default: nothing.
  virtual dovek_async::Async<void> prepare_turn(TurnPreparation turn) const;
  // The tools offered to the model for the next request.
  virtual std::vector<ToolDefinition> definitions() const = 0;
  // The same tools, read-only and shared: a source that keeps its definitions built hands out
  // those, so that a turn's requests need no copy of every schema. Default: a copy of definitions().
  virtual std::shared_ptr<const std::vector<ToolDefinition>> shared_definitions() const;
  // Judged by name alone; false for an unknown name.
  virtual bool is_read_only(std::string_view name) const = 0;
  virtual bool is_read_only_call(std::string_view name, const Value& args) const = 0;
  // Whether the call may run in the session's collaboration mode (Plan when `plan_mode`).
  virtual bool allowed_in_mode_call(bool plan_mode, std::string_view name, const Value& args) const = 0;
  // Whether the call must not run alongside other calls.
  virtual bool requires_exclusive_call(std::string_view name, const Value& args) const = 0;
  virtual DispatchKind dispatch_kind(std::string_view name, const Value& args) const;
  virtual ToolSurface tool_surface(std::string_view name) const = 0;
  // Default: the surface of the name, whatever the arguments.
  virtual ToolSurface tool_surface_call(std::string_view name, const Value& args) const;
  // Default: the call unchanged.
  virtual EffectiveCall effective_call(std::string_view name, const Value& args) const;
  // A reason to refuse the call without asking anybody. Default: none.
  virtual std::optional<std::string> approval_denial_message(std::string_view name, const Value& args) const;
  // The engine runs a call only on Approve. `call_id` and `name` must outlive the operation.
  virtual dovek_async::Async<outcome::ApprovalDecision> approve(std::string_view call_id, std::string_view name,
                                                                const Value& args,
                                                                cancel::CancelToken cancel) const = 0;
  // Runs the call; a failure is an outcome with is_error set, never an exception.
  virtual dovek_async::Async<outcome::ToolOutcome> dispatch(std::string_view call_id, std::string_view name, Value args,
                                                            cancel::CancelToken cancel,
                                                            progress::ToolChunkTx progress) const = 0;
};

}  // namespace dovek_execution_contracts::dispatch
