#pragma once

// Per-turn preparation of a session's tooling: the dispatch brings its tool set up to date, the
// organization plugins installed for the account are found (through the activation cache) and
// their verified packages are written into a directory of the turn's own, and a context block
// tells the model which plugin skills exist and where each skill's SKILL.md is.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "async/task.h"
#include "dovek-runtime/error.h"
#include "dovek-runtime/plugins/activation_cache.h"
#include "dovek-runtime/plugins/plugins.h"
#include "plugins-protocol/v1/plugins.h"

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

// A directory that goes, with everything in it, when its owner does.
class TurnDirectory {
 public:
  TurnDirectory() = default;
  explicit TurnDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  TurnDirectory(TurnDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TurnDirectory& operator=(TurnDirectory&& other) noexcept;
  TurnDirectory(const TurnDirectory&) = delete;
  TurnDirectory& operator=(const TurnDirectory&) = delete;
  ~TurnDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What a non-empty plugin set gives one turn: the context block for the model and the directory
// that holds the plugin files while the turn runs; the directory goes with the last copy.
struct PluginTurn {
  std::string context;
  std::shared_ptr<const TurnDirectory> directory;
};

inline constexpr std::string_view kTurnDirectoryPrefix = "velmora-plugin-turn-";

// Writes each verified package into a fresh turn directory and builds the block; a package that
// cannot be activated is named unavailable in it. Nothing for an empty list. Blocking.
[[nodiscard]] std::expected<std::optional<PluginTurn>, Error> activate(
    const std::vector<activation_cache::Package>& packages);

// The installed set of the session's account: empty, without asking anybody, for no account or a
// "local:" one; otherwise through the cache.
[[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<const activation_cache::Installed>, Error>>
installed_plugins(activation_cache::Scope scope, std::string account,
                  std::shared_ptr<const credentials::CredentialProvider> credentials,
                  activation_cache::ActivationCache& cache, dovek_async::Executor blocking, std::stop_token stop = {});

// Discovery through the cache: a young entry of the current epoch is served; otherwise the
// service is asked (List, then Resolve for every plugin not verified before) while the other tasks
// of the key wait. A stop request abandons the discovery: the call under way ends, a download
// removes its staging folder, and the slot keeps what it held (the error is a cancelled request).
[[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<const activation_cache::Installed>, Error>>
run_activation(activation_cache::Scope scope, std::string account,
               std::shared_ptr<const credentials::CredentialProvider> credentials,
               activation_cache::ActivationCache& cache, dovek_async::Executor blocking, std::stop_token stop = {});

// The (plugin id, revision) pairs of a List reply in plugin id order; of one plugin listed twice the
// later installation wins.
std::map<std::string, std::string> fetch_available(std::vector<dovek_plugins_protocol::v1::Installation> installations);

// The pairs of fetch_available as packages, each with the verified revision that `previous` holds
// for the same plugin id and revision, none where the plugin is new or its revision changed.
// Linear in the two sets together.
[[nodiscard]] std::vector<activation_cache::Package> reuse_verified(const std::map<std::string, std::string>& available,
                                                                    const activation_cache::Installed& previous);

// Logs "plugin could not be verified".
void warn_unverified(std::string_view plugin_id, const PluginError& error);

// What a discovery result becomes: the list, "unknown" (nullopt: keep the previous set) or the
// error.
using Discovery = std::expected<std::vector<activation_cache::Package>, Error>;
[[nodiscard]] std::expected<std::optional<std::vector<activation_cache::Package>>, Error> outcome(Discovery result,
                                                                                                  bool require_sign_in);

// Starts the discovery of the session's plugin set as a task on `executor`, so that its first turn
// finds the cache filled (or waits on the same slot while it is still running). A failure is only
// logged ("plugin prewarm failed; the first turn retries"). The caller may drop the handle.
dovek_async::TaskHandle<void> prewarm(const dovek_core::session::ChatSession& session,
                                      std::shared_ptr<const credentials::CredentialProvider> credentials,
                                      std::string account, std::optional<std::string> organization,
                                      dovek_async::Executor executor, dovek_async::Executor blocking);
// The same for a scope, into `cache`.
dovek_async::TaskHandle<void> prewarm(activation_cache::Scope scope,
                                      std::shared_ptr<const credentials::CredentialProvider> credentials,
                                      std::string account, activation_cache::ActivationCache& cache,
                                      dovek_async::Executor executor, dovek_async::Executor blocking);

// Reads `session` only before its first suspension. Awaits the dispatch's turn preparation,
// discovers the account's plugin set and activates it. Logs "turn tooling prepared". The caller
// appends the block to the session's instructions for the turn and drops the result at its end.
// `stop`: the turn was abandoned (its discovery with it).
[[nodiscard]] dovek_async::Async<std::expected<std::optional<PluginTurn>, Error>> prepare_tooling(
    const dovek_core::session::ChatSession& session, std::shared_ptr<const credentials::CredentialProvider> credentials,
    std::string account, std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch,
    std::string prompt, std::optional<std::string> organization, dovek_async::Executor blocking,
    std::stop_token stop = {});

}  // namespace dovek_runtime::plugins::activation
