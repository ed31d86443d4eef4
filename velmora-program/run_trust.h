#pragma once

// Whether the current workspace is trusted for this run, decided once during start-up, and the
// project skill folders a trusted run may load.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/trust.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_config {
struct Config;
namespace paths {
class Paths;
}
}  // namespace dovek_config

namespace dovek_env {
class Environment;
}

namespace velmora_program::run_trust {

// The chat and its trust question read keys from standard input; said before either touches the
// terminal, where the system's own error would name neither.
inline constexpr std::string_view kStdinNotATty = "stdin is not a TTY; use 'velmora exec' for non-interactive use";

// The command runs without a decision.
struct NotNeeded {
  friend bool operator==(const NotNeeded&, const NotNeeded&) = default;
};
// Trusted for this run; start-up keeps the target's path text.
struct Trusted {
  std::string target;
  friend bool operator==(const Trusted&, const Trusted&) = default;
};
using Decision = std::variant<NotNeeded, Trusted>;

// The question put to a person at the terminal when no saved entry decides: true when they trust
// the target. `save` records the trust under the config lock; a failure is shown and they choose
// again. Drawn by the chat's trust dialog.
using AskTrust =
    std::function<std::expected<bool, CliError>(const dovek_config::trust::TrustTarget& target, bool can_persist,
                                                const std::function<std::expected<void, CliError>()>& save)>;

struct TrustInputs {
  const dovek_config::paths::Paths* paths;
  const dovek_config::Config* config;
  const Commands* command;  // none for the interactive chat
  bool trust_flag;          // --trust-workspace
  const dovek_env::Environment* env;
  bool stdout_is_terminal;
  AskTrust ask;  // the interactive chat only
};

[[nodiscard]] std::expected<Decision, CliError> resolve_workspace_trust(const TrustInputs& in);

// The non-interactive check of the current folder: trusted by the flag or by a saved trusted
// entry; the target's path text.
[[nodiscard]] std::expected<std::string, CliError> check_run_trust(const dovek_config::Config& config, bool trust_flag,
                                                                   const dovek_env::Environment& env);

// The trust target of `folder`, or of the current folder without one.
[[nodiscard]] std::expected<dovek_config::trust::TrustTarget, CliError> trust_target(
    const std::optional<std::filesystem::path>& folder, const dovek_env::Environment& env);

// The path text of the run's trust target; a run that has none cannot go on.
[[nodiscard]] std::expected<std::string, CliError> require_trust_target(const std::optional<std::string>& target);

// Records `target` as trusted in config.toml under the config lock.
[[nodiscard]] std::expected<void, CliError> save_trust(const dovek_config::paths::Paths& paths,
                                                       const dovek_config::trust::TrustTarget& target);

// `<folder>/.agents/skills` for the current folder and each parent up to its repository root,
// nearest first, for the commands that may load project skills; empty when the current folder
// cannot be made canonical. None for the commands that get no project skills.
[[nodiscard]] std::expected<std::optional<std::vector<std::filesystem::path>>, CliError> project_skill_roots(
    const dovek_config::Config& config, const Commands* command, bool trust_flag, const dovek_env::Environment& env);

// The same walk from a given canonical folder.
std::vector<std::filesystem::path> skill_roots_from(const std::filesystem::path& canonical_cwd);

}  // namespace velmora_program::run_trust
