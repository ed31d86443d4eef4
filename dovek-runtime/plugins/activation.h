#pragma once

// Per-turn preparation of a session's tooling: the dispatch brings its tool set up to date and the
// organization plugins installed for the account are activated for the turn. Discovery needs the
// plugin service client, which this program does not have yet: until it does, every account has
// an empty plugin set, so a turn gets no plugin context and no plugin directory.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-runtime/error.h"

namespace dovek_core::session {
class ChatSession;
}  // namespace dovek_core::session
namespace dovek_execution_contracts::dispatch {
class ToolDispatch;
}  // namespace dovek_execution_contracts::dispatch
namespace dovek_runtime::credentials {
class CredentialProvider;
}  // namespace dovek_runtime::credentials

namespace dovek_runtime::plugins::activation {

// What a non-empty plugin set gives one turn: the context block for the model and the directory
// that holds the plugin files while the turn runs.
struct PluginTurn {
  std::string context;
  std::filesystem::path temp_dir;
};

// Reads `session` only before its first suspension. Awaits the dispatch's turn preparation, discovers the account's
// plugin set (none for an empty account or one beginning with "local:") and activates it. Logs "turn tooling prepared".
[[nodiscard]] dovek_async::Async<std::expected<std::optional<PluginTurn>, Error>> prepare_tooling(
    const dovek_core::session::ChatSession& session, std::shared_ptr<const credentials::CredentialProvider> credentials,
    std::string account, std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch,
    std::string prompt);

}  // namespace dovek_runtime::plugins::activation
