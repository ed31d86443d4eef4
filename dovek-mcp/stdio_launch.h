#pragma once

// Turns a configured MCP server command into a ready-to-start process command. The child never
// inherits the program's environment: it gets a fixed allow-list of variables plus the server's
// own, and the program is resolved to an absolute path against that environment first.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "env/environment.h"
#include "fs/io_error.h"
#include "process/child.h"

namespace dovek_mcp::stdio_launch {

using EnvMap = std::map<std::string, std::string>;

struct Command {
  std::filesystem::path program;  // absolute; also the child's first argument
  std::vector<std::string> args;
  std::filesystem::path cwd;
  EnvMap env;  // the whole environment of the child, in key order
};

// The allow-list, then the configured variables over it. A configured name that is not a valid
// variable name, or a name or value holding a NUL byte, is refused.
[[nodiscard]] std::expected<EnvMap, dovek_fs::io::IoError> child_environment(const EnvMap& configured,
                                                                             const dovek_env::Environment& program_env);

// Every entry of a ":"-separated list made absolute against `cwd` (an empty entry is `cwd`).
[[nodiscard]] std::expected<std::string, dovek_fs::io::IoError> absolute_path_list(std::string_view list,
                                                                                   const std::filesystem::path& cwd);

[[nodiscard]] std::expected<std::filesystem::path, dovek_fs::io::IoError> resolve_program(
    std::string_view command, const EnvMap& child_env, const std::filesystem::path& cwd);

[[nodiscard]] std::expected<std::filesystem::path, dovek_fs::io::IoError> resolve_command(
    std::string_view command, const EnvMap& configured, const std::filesystem::path& cwd,
    const dovek_env::Environment& program_env);

// The command as a child process description; its standard streams and process group are the
// caller's to set.
dovek_process::Spec process_spec(const Command& command);

[[nodiscard]] std::expected<Command, dovek_fs::io::IoError> build_command(std::string_view command,
                                                                          const std::vector<std::string>& args,
                                                                          const EnvMap& configured,
                                                                          const std::filesystem::path& cwd,
                                                                          const dovek_env::Environment& program_env);

// The same, for a caller on a loop: the program's search on the child's PATH runs on `blocking`.
[[nodiscard]] dovek_async::Async<std::expected<Command, dovek_fs::io::IoError>> build_command(
    dovek_async::Executor blocking, std::string command, std::vector<std::string> args, EnvMap configured,
    std::filesystem::path cwd, dovek_env::Environment program_env);

}  // namespace dovek_mcp::stdio_launch
