/*
 * Runs the calls of megaplan and cloud_task against one shared launcher. A call first needs a
 * launcher, then splits on the action: status and stop answer at once from the launcher, while a
 * start checks the request, packs it with a RunKind and awaits the launch. Launcher errors are
 * plain strings and are wrapped in the calling tool's own Error type on the way out. The two tools
 * differ in how strictly they treat blank input and in whether the request is trimmed.
 */
#include "dovek-tools/service/megaplan/tools.h"

#include <expected>
#include <string>
#include <utility>

#include "async/awaitable.h"
#include "dovek-tools/service/text_errors.h"
#include "mirel-core/tool_adapter.h"
#include "text/text.h"

namespace dovek_tools::megaplan {

std::string launched_text(const LaunchedRun& run) { return run.message + " (task: " + run.task_id + ")"; }

namespace {

using mirel_core::completion::request::ToolDefinition;

// Moves the text through as it is and changes only the error's type; Error must be constructible
// in braces from one string.
template <class Error>
[[nodiscard]] std::expected<std::string, Error> tool_answer(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(Error{std::move(text.error())});
  return std::move(*text);
}

// The launch request goes in by value and is awaited through a named operation: GCC 12 destroys a
// temporary of the awaited expression twice.
template <class Error>
dovek_async::Async<std::expected<std::string, Error>> launch(const MegaplanLauncher& launcher, RunLaunchRequest request,
                                                             dovek_execution_contracts::cancel::CancelToken cancel) {
  // The launcher is held by reference across the co_await, so it must outlive this coroutine. Both
  // callers await it to the end while their own shared_ptr keeps the launcher alive.
  auto launching = launcher.launch(std::move(request), std::move(cancel));
  auto run = co_await std::move(launching);
  if (!run) co_return std::unexpected(Error{std::move(run.error())});
  co_return launched_text(*run);
}

struct MegaplanCall {
  static constexpr std::string_view kName = megaplan::kName;
  using Args = MegaplanArgs;
  using Output = std::string;
  using Error = MegaplanToolError;

  std::shared_ptr<const MegaplanLauncher> launcher;
  dovek_execution_contracts::cancel::CancelToken cancel;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  // The coroutine refers to this object rather than copying it, so the object must live until the
  // returned Async has finished.
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    // Comes before any other check, and every launcher use below relies on it.
    if (!launcher) co_return std::unexpected(Error{std::string(kMegaplanNoLauncher)});
    if (args.action != RunAction::Start) {
      // A blank request or an empty repos list says nothing, so it is let through.
      if ((args.request && !dovek_text::is_blank(*args.request)) || (args.repos && !args.repos->empty()))
        co_return std::unexpected(Error{"megaplan status/stop do not accept request or repos"});
      co_return tool_answer<Error>(args.action == RunAction::Status ? launcher->status(RunKind::Planning)
                                                                    : launcher->stop(RunKind::Planning));
    }
    // An absent request becomes "" and ends in the same refusal as a blank one. The temporary made
    // by value_or dies with this statement, so the trimmed text gets a string of its own here: "
    // plan it \n" goes out as "plan it".
    std::string request(dovek_text::trim_white_space(args.request.value_or("")));
    if (request.empty()) co_return std::unexpected(Error{"megaplan requires a non-empty planning request"});
    RunLaunchRequest run{std::move(request), std::move(args.repos), RunKind::Planning};
    // The token is copied, not moved, because call is const and the object keeps its own.
    auto launching = launch<Error>(*launcher, std::move(run), cancel);
    co_return co_await std::move(launching);
  }
};

struct CloudTaskCall {
  static constexpr std::string_view kName = kCloudTaskName;
  using Args = MegaplanArgs;
  using Output = std::string;
  using Error = cloud_task::CloudTaskError;

  std::shared_ptr<const MegaplanLauncher> launcher;
  dovek_execution_contracts::cancel::CancelToken cancel;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    if (!launcher) co_return std::unexpected(Error{std::string(kCloudTaskNoLauncher)});
    if (args.action != RunAction::Start) {
      // Presence alone is refused here: a status with "request":"" fails, though megaplan lets it
      // through. A JSON null reads as absent and passes.
      if (args.request || args.repos) co_return std::unexpected(Error{"status/stop do not accept task inputs"});
      co_return tool_answer<Error>(args.action == RunAction::Status ? launcher->status(RunKind::CloudTask)
                                                                    : launcher->stop(RunKind::CloudTask));
    }
    // Blankness is only tested, never trimmed away: "  fix it\n" is sent with its blanks. The test
    // for presence also makes the dereference below valid.
    if (!args.request || dovek_text::is_blank(*args.request))
      co_return std::unexpected(Error{"cloud_task requires a task prompt"});
    // The task prompt goes as the model wrote it.
    RunLaunchRequest run{std::move(*args.request), std::move(args.repos), RunKind::CloudTask};
    auto launching = launch<Error>(*launcher, std::move(run), cancel);
    co_return co_await std::move(launching);
  }
};

}  // namespace

// A null launcher is accepted: the tool is still made and its definition does not depend on the
// launcher; only call refuses.
std::shared_ptr<const mirel_core::tool::ToolDyn> megaplan_tool(std::shared_ptr<const MegaplanLauncher> launcher,
                                                               dovek_execution_contracts::cancel::CancelToken cancel,
                                                               ToolDefinition definition) {
  return std::make_shared<mirel_core::tool::ToolAdapter<MegaplanCall>>(
      MegaplanCall{std::move(launcher), std::move(cancel), std::move(definition)});
}

std::shared_ptr<const mirel_core::tool::ToolDyn> cloud_task_tool(std::shared_ptr<const MegaplanLauncher> launcher,
                                                                 dovek_execution_contracts::cancel::CancelToken cancel,
                                                                 ToolDefinition definition) {
  // The braces fill the members in declaration order: launcher, cancel, def. Reordering the fields
  // of CloudTaskCall means reordering these too.
  return std::make_shared<mirel_core::tool::ToolAdapter<CloudTaskCall>>(
      CloudTaskCall{std::move(launcher), std::move(cancel), std::move(definition)});
}

}  // namespace dovek_tools::megaplan
