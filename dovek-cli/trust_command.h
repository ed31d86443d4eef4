#pragma once

// Saved workspace trust outside the start-up decision: `velmora trust add|remove|list` and the
// trust change a client asks for, which must prove the folder it shows is still the folder that
// gets trusted. Every change goes through the config.lock sequence.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

namespace velmora::cmd::trust {

// What a client is shown for a workspace.
struct TrustView {
  std::string target;                                    // the trust target's path
  std::optional<std::string> source;                     // the saved entry that applies, maybe an enclosing folder
  std::optional<dovek_config::trust::TrustLevel> level;  // that entry's level; none without one
  bool can_persist = false;                              // the target ends in a normal folder name

  friend bool operator==(const TrustView&, const TrustView&) = default;
};

// A client's change: the folder it shows and the trust target it expects for it.
struct TrustRequest {
  std::string path;
  std::string expected_target;
};

// Runs the subcommand; report lines go to `out`.
[[nodiscard]] std::expected<void, velmora_program::CliError> run(const dovek_config::paths::Paths& paths,
                                                                 const velmora_program::TrustCommand& command,
                                                                 const dovek_env::Environment& env,
                                                                 std::FILE* out = stdout);

// The trust target of a path that is absolute, UTF-8 and already canonical (no link, "." or ".."
// in it, and it exists); else "workspace path changed or is not canonical".
[[nodiscard]] std::expected<dovek_config::trust::TrustTarget, velmora_program::CliError> canonical_trust_target(
    std::string_view path, const dovek_env::Environment& env);

TrustView trust_view(const dovek_config::Config& config, const dovek_config::trust::TrustTarget& target);

// Checks the request before any lock, then records `level` under the config lock.
[[nodiscard]] std::expected<TrustView, velmora_program::CliError> set_trust(const dovek_config::paths::Paths& paths,
                                                                            const TrustRequest& request,
                                                                            dovek_config::trust::TrustLevel level,
                                                                            const dovek_env::Environment& env);

}  // namespace velmora::cmd::trust
