#include "velmora-program/config_lock.h"

#include <optional>

#include "config/config.h"
#include "config/config_lock.h"
#include "config/feature_tables.h"
#include "config/paths.h"

namespace velmora_program::config_lock {

std::expected<void, CliError> update(const dovek_config::paths::Paths& paths, const Change& change) {
  // The change's own error is handed back as it is, with whatever else it carries.
  std::optional<CliError> refused;
  auto done =
      dovek_config::config_lock::update(paths, [&](dovek_config::Config& c) -> std::expected<void, std::string> {
        auto ok = change(c);
        if (ok) return {};
        refused.emplace(std::move(ok.error()));
        return std::unexpected(std::string());
      });
  if (refused) return std::unexpected(std::move(*refused));
  if (!done) return std::unexpected(CliError(std::move(done.error())));
  return {};
}

}  // namespace velmora_program::config_lock
