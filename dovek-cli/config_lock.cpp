/*
 * Changes the stored configuration as one read-modify-write step under an exclusive file lock, and
 * hands back the first failure as a CliError.
 */
#include "dovek-cli/config_lock.h"

#include "config/config.h"
#include "config/feature_tables.h"
#include "config/paths.h"
#include "fs/atomic.h"
#include "fs/lock.h"

namespace velmora::cmd::config_lock {

std::expected<void, CliError> update(const dovek_config::paths::Paths& paths, const Change& change) {
  using dovek_config::Config;
  if (auto ok = dovek_fs::atomic::ensure_private_dir(paths.root()); !ok)
    return std::unexpected(CliError(ok.error().message()));
  auto held = dovek_fs::lock::lock_exclusive_private(paths.config_lock_file());
  if (!held) return std::unexpected(CliError(held.error().message()));
  // Loaded only once the lock is held, so a change saved by the previous holder is in it and is
  // not overwritten.
  auto config = Config::load(paths);
  if (!config) return std::unexpected(CliError(config.error().to_string()));
  if (auto ok = change(*config); !ok) return ok;
  if (auto ok = Config::save(*config, paths); !ok) return std::unexpected(CliError(ok.error().to_string()));
  return {};
}

}  // namespace velmora::cmd::config_lock
