#include <utility>

#include "config/config.h"
#include "config/paths.h"
#include "config/toml_write.h"
#include "formats/record.h"
#include "fs/atomic.h"

namespace dovek_config {

namespace {

// The canonical text follows Config's description: its fields in order, with the description's
// rules for the keys left out; the TOML writer puts the plain values before the tables.
std::string render(Config c) {
  // A managed-agents URL equal to the built-in one is recorded by leaving it out.
  if (c.development.managed_agents_url == development::kDefaultManagedAgentsUrl)
    c.development.managed_agents_url.reset();
  return toml_write::print(toml_write::from_json(dovek_formats::to_json(c)));
}

}  // namespace

std::expected<std::string, ConfigError> Config::to_toml(const Config& config) {
  try {
    return render(config);
  } catch (const toml_write::WriteFailure& f) {
    return std::unexpected(ConfigError::toml_write(f.what()));
  } catch (const dovek_formats::WriteFailure& f) {
    return std::unexpected(ConfigError::toml_write(f.message));
  }
}

std::expected<void, ConfigError> Config::save(const Config& config, const paths::Paths& paths) {
  if (auto ok = dovek_fs::atomic::ensure_private_dir(paths.root()); !ok) {
    return std::unexpected(ConfigError::io(ok.error()));
  }
  auto text = to_toml(config);
  if (!text) return std::unexpected(text.error());
  if (auto ok = dovek_fs::atomic::atomic_write_private_detailed(paths.config_file(), *text); !ok) {
    return std::unexpected(ConfigError::io(ok.error().error));
  }
  return {};
}

}  // namespace dovek_config
