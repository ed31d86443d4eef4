#pragma once

// The one read-modify-write of config.toml: every writer of user settings reloads, changes and
// saves the file while it holds the exclusive lock on config.lock, so that changes made by other
// processes at the same time are not lost.

#include <expected>
#include <functional>

#include "velmora-program/error.h"

namespace dovek_config {
struct Config;
namespace paths {
class Paths;
}
}  // namespace dovek_config

namespace velmora_program::config_lock {

using Change = std::function<std::expected<void, CliError>(dovek_config::Config&)>;

// Creates the state root owner-only and config.lock in it as a private file when missing, takes
// the lock (waiting for other holders), loads config.toml afresh, applies `change` and saves.
// A failure of any step leaves config.toml as it was; the lock is released in every outcome.
[[nodiscard]] std::expected<void, CliError> update(const dovek_config::paths::Paths& paths, const Change& change);

}  // namespace velmora_program::config_lock
