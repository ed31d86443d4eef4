/*
 * Runs megareview's calls against the session's review launcher. Status and stop must pass
 * validate_control and are then answered at once; a start is turned into a MegareviewRequest,
 * launched and awaited, and its answer is worded by the same launched_text that megaplan uses.
 * Each string error, from a check or from the launcher, is wrapped in MegareviewToolError.
 */
#include "dovek-tools/service/megareview/tool.h"

#include <expected>
#include <string>
#include <utility>

#include "async/awaitable.h"
#include "dovek-tools/service/text_errors.h"
#include "mirel-core/tool_adapter.h"

namespace dovek_tools::megareview {

namespace {

using mirel_core::completion::request::ToolDefinition;

struct MegareviewCall {
  static constexpr std::string_view kName = megareview::kName;
  using Args = MegareviewArgs;
  using Output = std::string;
  using Error = MegareviewToolError;

  std::shared_ptr<const MegareviewLauncher> launcher;
  dovek_execution_contracts::cancel::CancelToken cancel;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  // The coroutine uses this object's launcher and token without copying the object, which must
  // therefore outlive the returned Async.
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    if (!launcher) co_return std::unexpected(Error{std::string(kNoLauncher)});
    if (args.action != RunAction::Start) {
      // Checked before the launcher is asked, so a stop that carries scope fields stops nothing.
      if (auto checked = validate_control(args); !checked) co_return std::unexpected(Error{std::move(checked.error())});
      auto text = args.action == RunAction::Status ? launcher->status() : launcher->stop();
      if (!text) co_return std::unexpected(Error{std::move(text.error())});
      co_return std::move(*text);
    }
    auto request = MegareviewTool::launch_request(args);
    if (!request) co_return std::unexpected(Error{std::move(request.error())});
    // Named first and then moved into co_await, as in megaplan's launch helper, where the reason
    // stands.
    auto launching = launcher->launch(std::move(*request), cancel);
    auto run = co_await std::move(launching);
    if (!run) co_return std::unexpected(Error{std::move(run.error())});
    co_return megaplan::launched_text(*run);
  }
};

}  // namespace

std::shared_ptr<const mirel_core::tool::ToolDyn> megareview_tool(std::shared_ptr<const MegareviewLauncher> launcher,
                                                                 dovek_execution_contracts::cancel::CancelToken cancel,
                                                                 ToolDefinition definition) {
  // Filled in member order: launcher, cancel, def.
  return std::make_shared<mirel_core::tool::ToolAdapter<MegareviewCall>>(
      MegareviewCall{std::move(launcher), std::move(cancel), std::move(definition)});
}

}  // namespace dovek_tools::megareview
