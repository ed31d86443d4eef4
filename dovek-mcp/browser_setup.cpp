/*
 * Gives the `playwright` setup and check code two ways into the pinned runtime under the state
 * root: one builds a command without starting it, the other awaits the readiness check of the
 * pinned entry. Both first ask for the current folder and return its errno if that fails, before
 * anything is started. Both hand on the variables from browser_runtime_env and use program_env to
 * find programs.
 */
#include <cerrno>

#include "async/awaitable.h"
#include "config/browser.h"
#include "config/paths.h"
#include "dovek-mcp/browser_runtime.h"

namespace dovek_mcp::browser_runtime {

std::expected<stdio_launch::Command, dovek_fs::io::IoError> setup_command(const dovek_config::paths::Paths& paths,
                                                                          std::string_view program,
                                                                          const std::vector<std::string>& args,
                                                                          const dovek_env::Environment& program_env) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(dovek_fs::io::IoError::from_errno(ec.value()));
  auto env = dovek_config::browser::browser_runtime_env(paths);
  auto cmd = stdio_launch::build_command(program, args, stdio_launch::EnvMap(env.begin(), env.end()), cwd, program_env);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  // Replaced only once the command has been built, since build_command was given the current
  // folder. The runtime folder is not created here and has to exist by the time the command is
  // started.
  cmd->cwd = paths.playwright_runtime_dir();
  return cmd;
}

// `paths` is held by reference, so the caller must keep it alive until the coroutine has read it.
dovek_async::Async<std::expected<std::string, BrowserRuntimeError>> run_offline(
    const dovek_config::paths::Paths& paths, dovek_execution_contracts::cancel::CancelToken cancel, bool launch,
    dovek_env::Environment program_env, dovek_async::Executor blocking) {
  using R = std::expected<std::string, BrowserRuntimeError>;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // A deleted current folder ends the run here, as a Command error carrying ENOENT, before node is
  // looked for.
  if (ec) co_return R(std::unexpect, BrowserRuntimeError::Command{dovek_fs::io::IoError::from_errno(ec.value())});
  auto env = dovek_config::browser::browser_runtime_env(paths);
  auto run = check_ready(paths.playwright_mcp_entry(), cwd, stdio_launch::EnvMap(env.begin(), env.end()),
                         std::move(cancel), launch, std::move(program_env), std::move(blocking));
  co_return co_await std::move(run);
}

}  // namespace dovek_mcp::browser_runtime
