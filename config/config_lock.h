#pragma once

// The one read-modify-write of config.toml: every writer of user settings reloads, changes and
// saves the file while it holds the exclusive lock on config.lock, so that changes made by other
// processes at the same time are not lost.

#include <expected>
#include <functional>
#include <string>

namespace dovek_config {
struct Config;
namespace paths {
class Paths;
}
}  // namespace dovek_config

namespace dovek_config::config_lock {

// A change that fails gives the text of its failure.
using Change = std::function<std::expected<void, std::string>(Config&)>;

// Creates the state root owner-only and config.lock in it as a private file when missing, takes
// the lock (waiting for other holders), loads config.toml afresh, applies `change` and saves.
// A failure of any step leaves config.toml as it was and gives that step's text; the lock is
// released in every outcome.
[[nodiscard]] std::expected<void, std::string> update(const paths::Paths& paths, const Change& change);

}  // namespace dovek_config::config_lock
