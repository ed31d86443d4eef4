#pragma once

// `velmora mcp list|test|login|logout`: the configured MCP servers' states, one server started
// alone with its tool catalogue, and the OAuth sign-in of a remote server and its removal.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-auth/browser.h"
#include "env/environment.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_config {
struct Config;
namespace paths {
class Paths;
}
}  // namespace dovek_config
namespace dovek_mcp::manager_snapshot {
struct ServerSnapshot;
}

namespace velmora::cmd::mcp {

// One line per server in name order ("(no servers)" for none): the label, the state with its
// tool count or crash, the capability and the transport, two spaces apart.
std::string server_snapshot_text(const std::map<std::string, dovek_mcp::manager_snapshot::ServerSnapshot>& snapshot);
void print_server_snapshot(const std::map<std::string, dovek_mcp::manager_snapshot::ServerSnapshot>& snapshot);

// A tool description as one catalogue line shows it: up to its first line feed, without a
// carriage return before it.
std::string_view first_line(std::string_view description);
// One tool's catalogue line, as the server named and described it: four spaces, the name, " — "
// and the description's first line, with a line feed. What the server sent drives no terminal:
// the name's controls are shown as escapes, the description's are removed.
std::string tool_line(std::string_view name, std::string_view description);

struct McpInputs {
  const dovek_config::paths::Paths* paths;
  const dovek_config::Config* config;
  dovek_env::Environment env;
  // The folder `list` and `test` work in, or why it could not be read: `test` reports that only
  // when it connects, after its checks of the configuration.
  std::expected<std::filesystem::path, velmora_program::CliError> cwd;
  std::shared_ptr<const dovek_async::Executor> blocking;
  dovek_auth::oauth::BrowserOpener opener;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Results on `out`; the sign-in's and the removal's confirmations on `err`.
[[nodiscard]] dovek_async::Async<std::expected<void, velmora_program::CliError>> run(
    velmora_program::McpCommand command, McpInputs in);

}  // namespace velmora::cmd::mcp
