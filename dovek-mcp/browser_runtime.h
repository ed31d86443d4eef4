#pragma once

// Whether the built-in browser server can run: Node.js 22 or newer on the MCP child PATH, the
// pinned Playwright MCP package, and its browser. Every failure says what the user has to do.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "dovek-mcp/stdio_launch.h"
#include "env/environment.h"
#include "execution-contracts/cancel.h"
#include "fs/io_error.h"

namespace dovek_config::paths {
class Paths;
}

namespace dovek_mcp::browser_runtime {

inline constexpr std::string_view kPinnedVersion = "0.0.83";

class BrowserRuntimeError {
 public:
  struct MissingNode {};
  struct NodeTooOld {
    std::string found;
  };
  struct MissingPackage {};
  struct MissingBrowser {
    std::string path;
  };
  struct MissingLibraries {
    std::string message;
  };
  struct SandboxUnavailable {};
  struct LaunchFailed {
    std::string message;
  };
  struct ProbeFailed {
    std::string message;
  };
  struct ProbeTimedOut {};
  struct ProbeCancelled {};
  struct Command {
    dovek_fs::io::IoError error;
  };
  using Value = std::variant<MissingNode, NodeTooOld, MissingPackage, MissingBrowser, MissingLibraries,
                             SandboxUnavailable, LaunchFailed, ProbeFailed, ProbeTimedOut, ProbeCancelled, Command>;

  BrowserRuntimeError(Value v) : value_(std::move(v)) {}
  const Value& value() const { return value_; }
  std::string message() const;

 private:
  Value value_;
};

// What a finished probe left: its exit status (-1 when it did not exit normally) and output.
struct ProbeOutput {
  int exit_status = -1;
  std::string out, err;
};

[[nodiscard]] std::expected<std::string, BrowserRuntimeError> parse_probe(const ProbeOutput& output);
bool package_entry_installed(const std::filesystem::path& entry);
// The major version of a `node --version` text, or nothing when it has none or it does not fit
// in 32 bits.
std::optional<uint32_t> node_major(std::string_view version_text);

// An installer step of the runtime (npm or node): the program resolved on the MCP child PATH from
// the current folder, the children's environment with PLAYWRIGHT_BROWSERS_PATH, run in the pinned
// runtime folder. Streams and process group are the caller's.
[[nodiscard]] std::expected<stdio_launch::Command, dovek_fs::io::IoError> setup_command(
    const dovek_config::paths::Paths& paths, std::string_view program, const std::vector<std::string>& args,
    const dovek_env::Environment& program_env);

// The `node --version` that the MCP child PATH gives from `cwd`: its trimmed text, when it is
// Node.js 22 or newer. Its search on the PATH and its start run on `blocking`.
[[nodiscard]] dovek_async::Async<std::expected<std::string, BrowserRuntimeError>> node_version(
    std::filesystem::path cwd, dovek_env::Environment program_env, dovek_async::Executor blocking);

// The readiness probe: returns the browser executable's path. Its file work (the package's entry,
// the programs' search on the PATH and their starts) runs on `blocking`; `program_env` is the
// environment the children inherit from.
[[nodiscard]] dovek_async::Async<std::expected<std::string, BrowserRuntimeError>> check_ready(
    std::filesystem::path entry, std::filesystem::path cwd, stdio_launch::EnvMap env,
    dovek_execution_contracts::cancel::CancelToken cancel, bool launch, dovek_env::Environment program_env,
    dovek_async::Executor blocking);

// The offline run with exactly the MCP server's settings: the pinned entry script, the runtime's
// environment and this process's current folder; an unreadable current folder starts nothing.
[[nodiscard]] dovek_async::Async<std::expected<std::string, BrowserRuntimeError>> run_offline(
    const dovek_config::paths::Paths& paths, dovek_execution_contracts::cancel::CancelToken cancel, bool launch,
    dovek_env::Environment program_env, dovek_async::Executor blocking);

}  // namespace dovek_mcp::browser_runtime
