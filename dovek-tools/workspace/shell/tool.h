#pragma once

// The four shell tools over the session's process manager: shell, shell_wait, write_stdin and
// shell_stop. Each answers the JSON of a ShellToolOutput or a ShellError.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-tools/path_policy.h"
#include "dovek-tools/workspace/shell.h"
#include "dovek-tools/workspace/shell/args.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "execution-contracts/cancel.h"
#include "execution-contracts/progress.h"

namespace dovek_tools::canvas {
class CanvasManager;
}

namespace dovek_tools::shell {

struct ShellContext {
  std::filesystem::path default_cwd;
  std::optional<path_policy::PathPolicy> policy;
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::shared_ptr<shell_process::ShellProcessManager> manager;
  std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress;
  // The session's canvas: shell_stop retires the preview a stopped process served.
  std::shared_ptr<canvas::CanvasManager> canvas;
};

using ShellResult = std::expected<std::string, ShellError>;

// The tool answer of a manager answer (see the mapping of states).
[[nodiscard]] ShellResult map_run_result(shell_process::RunResult r);

[[nodiscard]] dovek_async::Async<ShellResult> run_shell(ShellContext ctx, ShellArgs args);
[[nodiscard]] dovek_async::Async<ShellResult> run_shell_wait(ShellContext ctx, ShellWaitArgs args);
[[nodiscard]] dovek_async::Async<ShellResult> run_write_stdin(ShellContext ctx, WriteStdinArgs args);
[[nodiscard]] dovek_async::Async<ShellResult> run_shell_stop(ShellContext ctx, ShellStopArgs args);

}  // namespace dovek_tools::shell
