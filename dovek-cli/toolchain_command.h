#pragma once

// `velmora toolchain`: installs, shows, runs and prunes the managed NORV toolchain in the store
// `toolchains` under the state root. Runs before the configuration is loaded.

#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_toolchain::store {
struct Status;
}

namespace velmora::cmd::toolchain {

// The compact JSON of the store's status: {"state":"absent"} when nothing is selected.
std::string status_json(const std::optional<dovek_toolchain::store::Status>& status);
// The one-line form without --json.
std::string status_line(const std::optional<dovek_toolchain::store::Status>& status);

// Runs the subcommand against `state_root`; the exit status (0, or 1 after a failed NORV run).
// Results go to `out`, progress to `err`.
[[nodiscard]] std::expected<int, velmora_program::CliError> run(const std::filesystem::path& state_root,
                                                                const velmora_program::ToolchainCommand& command,
                                                                std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace velmora::cmd::toolchain
