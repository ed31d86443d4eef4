#pragma once

// The image_gen tool's call: the backend's endpoints checked, the operation id fixed (derived
// from the model's tool call, or the one asked to be recovered), the generation raced against
// cancellation, and a failure of a known operation turned into an instruction to recover it.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-tools/path_policy.h"
#include "dovek-tools/service/image_gen.h"
#include "execution-contracts/cancel.h"
#include "execution-contracts/progress.h"
#include "mirel-core/completion/request.h"
#include "mirel-core/tool.h"

namespace dovek_tools::image_gen {

struct Args;
namespace backend {
struct Service;
}

struct CallContext {
  path_policy::PathPolicy policy;
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::string call_identity;  // the model's tool call; may be empty
  std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress;
  std::shared_ptr<const backend::Service> backend;  // none: image generation is unavailable
};

inline constexpr std::string_view kCancelledRemote = "Cancelled; remote work may continue if already dispatched";

// The operation id of a call: a new generation's from the call identity, or the recovered one.
[[nodiscard]] std::expected<std::string, Error> operation_id(const Args& args, const CallContext& ctx);

// The result text of one call, or its error.
[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> call(Args args, CallContext ctx);

// The tool object of one call.
std::shared_ptr<const mirel_core::tool::ToolDyn> tool(CallContext ctx,
                                                      mirel_core::completion::request::ToolDefinition definition);

}  // namespace dovek_tools::image_gen
