/*
 * Runs a change to the settings under a file lock, in a fixed order: root directory, lock, load,
 * change, save.
 */
#include "config/config_lock.h"

#include "config/config.h"
#include "config/paths.h"
#include "fs/atomic.h"
#include "fs/lock.h"

namespace dovek_config::config_lock {

std::expected<void, std::string> update(const paths::Paths& paths, const Change& change) {
  if (auto ok = dovek_fs::atomic::ensure_private_dir(paths.root()); !ok)
    return std::unexpected(paths.unusable_root(ok.error()));
  // `held` lives until the function returns, so the lock spans the save too. Loading before this
  // line could miss another process's change.
  auto held = dovek_fs::lock::lock_exclusive_private(paths.config_lock_file());
  if (!held) return std::unexpected(held.error().message());
  auto config = Config::load(paths);
  if (!config) return std::unexpected(config.error().to_string());
  if (auto ok = change(*config); !ok) return ok;
  if (auto ok = Config::save(*config, paths); !ok) return std::unexpected(ok.error().to_string());
  return {};
}

}  // namespace dovek_config::config_lock
