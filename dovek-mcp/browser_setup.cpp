#include <cerrno>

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
  cmd->cwd = paths.playwright_runtime_dir();
  return cmd;
}

}  // namespace dovek_mcp::browser_runtime
