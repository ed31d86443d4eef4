#pragma once

// The canvas tool: a saved visual reopened by its id, a canvas folder of the workspace opened, or
// a new visual created in the account's library with the NORV toolchain; each ends with the
// visual's preview running beside the chat.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/fwd.h"
#include "dovek-tools/path_policy.h"
#include "dovek-tools/registry.h"
#include "dovek-tools/workspace/canvas.h"
#include "dovek-tools/workspace/canvas/records.h"
#include "execution-contracts/cancel.h"
#include "formats/codec_fwd.h"
#include "mirel-core/completion/request.h"
#include "mirel-core/tool.h"

namespace dovek_tools::canvas {
class CanvasManager;
}

namespace dovek_tools::canvas::tool {

struct CanvasTool {
  static mirel_core::completion::request::ToolDefinition definition();
};

// The arguments: the first shape that reads wins, and a shape passes over keys it does not name.
struct CanvasArgs {
  struct Reopen {
    std::string id;
  };
  struct Workspace {
    std::string path;
  };
  struct Create {
    std::string title;
    CanvasFormat format = CanvasFormat::Explainer;
  };
  std::variant<Reopen, Workspace, Create> value;
};

struct CallContext {
  // The session's canvas manager: its workspace previews, its library and its chat.
  std::shared_ptr<CanvasManager> manager;
  path_policy::PathPolicy policy;
  dovek_execution_contracts::cancel::CancelToken cancel;
  // Where the call's file work runs; without it, on a thread of its own.
  registry::BlockingPost blocking;
};

// The next authoring step the model gets for a new visual of `format`.
std::string_view authoring_step(CanvasFormat format);

// The answer's JSON text, or the canvas error.
[[nodiscard]] dovek_async::Async<std::expected<std::string, CanvasError>> call(CanvasArgs args, CallContext ctx);

std::shared_ptr<const mirel_core::tool::ToolDyn> tool(CallContext ctx,
                                                      mirel_core::completion::request::ToolDefinition definition);

}  // namespace dovek_tools::canvas::tool

DOVEK_DECLARE_CODEC(dovek_tools::canvas::tool::CanvasArgs);
