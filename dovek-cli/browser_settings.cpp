/*
 * Switches the two browser integrations on or off in the saved config and builds the menu that
 * offers those actions. Both setters change a single flag through config_lock::update; only
 * enabling the installable browser has checks to pass first. menu_items loads the config anew on
 * each call and describes actions without performing them.
 */
#include "dovek-cli/browser_settings.h"

#include "config/config.h"
#include "config/paths.h"
#include "dovek-cli/browser_rules.h"
#include "dovek-cli/config_lock.h"

namespace velmora::cmd::browser {

std::expected<void, CliError> set_pelko_enabled(const dovek_config::paths::Paths& paths, bool enabled,
                                                const dovek_env::Environment& env) {
  // Disabling skips the checks, so the flag can still be cleared after the installation has gone.
  if (enabled) {
    // This copy is only read, to find the executable. The change below is made to the config that
    // config_lock::update passes in.
    auto config = dovek_config::Config::load(paths);
    if (!config) return std::unexpected(CliError(config.error().to_string()));
    auto executable = config->browser.installed_executable(env);
    if (!executable) return std::unexpected(CliError("Install Pelko before enabling its browser extension."));
    // The first check that fails ends the call, before the config is touched.
    if (auto ok = verify_pelko_signature(*executable); !ok) return std::unexpected(ok.error());
    if (auto ok = check_pelko_extension(*executable); !ok) return ok;
  }
  return config_lock::update(paths, [&](dovek_config::Config& c) -> std::expected<void, CliError> {
    c.browser.enabled = enabled;
    return {};
  });
}

std::expected<void, CliError> set_chrome_enabled(const dovek_config::paths::Paths& paths, bool enabled) {
  return config_lock::update(paths, [&](dovek_config::Config& c) -> std::expected<void, CliError> {
    c.browser.chrome_enabled = enabled;
    return {};
  });
}

}  // namespace velmora::cmd::browser

namespace velmora::cmd::browser::settings {

std::expected<std::vector<BrowserSettingsItem>, CliError> menu_items(const dovek_config::paths::Paths& paths,
                                                                     const dovek_env::Environment& env) {
  using A = BrowserSettingsAction;
  auto config = dovek_config::Config::load(paths);
  if (!config) return std::unexpected(CliError(config.error().to_string()));
  const auto& b = config->browser;
  std::vector<BrowserSettingsItem> items;
  const std::string chrome_note = "Uses the unpacked Velmora extension \u00b7 Store release pending";
  if (b.chrome_enabled) items.push_back({"Disable Google Chrome", A::DisableChrome, chrome_note});
  else items.push_back({"Enable Google Chrome", A::EnableChrome, chrome_note});
  // With the flag on but no executable, both Install and Disable are offered, so the user can
  // repair the installation or just turn the flag off. When it is installed, there is one entry,
  // the opposite of the current state.
  if (!b.installed_executable(env)) {
    items.push_back({"Install Pelko", A::InstallPelko, "Includes the browser extension"});
    if (b.enabled) items.push_back({"Disable Pelko", A::DisablePelko, "Enabled \u00b7 installation missing"});
  } else if (b.enabled) {
    items.push_back({"Disable Pelko", A::DisablePelko, "Enabled \u00b7 uses the bundled extension"});
  } else {
    items.push_back({"Enable Pelko", A::EnablePelko, "Installed \u00b7 browser control is off"});
  }
  // Asked again: the bundle may have gone since.
  if (b.enabled && b.installed_executable(env))
    items.push_back({"Check connection", A::CheckPelko, "List connected Pelko profiles"});
  if (b.chrome_enabled)
    items.push_back({"Check Chrome connection", A::CheckChrome, "List connected Google Chrome profiles"});
  // Added whatever the state, so it is last in the menu. With both flags off and the browser
  // installed, the list is two Enable entries and this one; with both on, it is two Disable
  // entries, two checks and this one.
  items.push_back({"Refresh", A::Refresh, "Check local installation"});
  return items;
}

}  // namespace velmora::cmd::browser::settings
