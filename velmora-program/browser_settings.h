#pragma once

// The per-user browser access switches in config.toml and the menu the browser settings dialog
// builds from them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "velmora-program/error.h"

namespace dovek_config::paths {
class Paths;
}

namespace dovek_env {
class Environment;
}

namespace velmora_program::browser_settings {

// Enabling checks the installed bundle first; disabling needs no installation.
[[nodiscard]] std::expected<void, CliError> set_pelko_enabled(const dovek_config::paths::Paths& paths, bool enabled,
                                                              const dovek_env::Environment& env);
[[nodiscard]] std::expected<void, CliError> set_chrome_enabled(const dovek_config::paths::Paths& paths, bool enabled);

}  // namespace velmora_program::browser_settings

namespace velmora_program::browser_settings {

enum class BrowserSettingsAction : uint8_t {
  EnableChrome = 0,
  DisableChrome = 1,
  CheckChrome = 2,
  InstallPelko = 3,
  EnablePelko = 4,
  DisablePelko = 5,
  Refresh = 6,
  CheckPelko = 7,
};

struct BrowserSettingsItem {
  std::string label;
  BrowserSettingsAction action;
  std::string description;

  friend bool operator==(const BrowserSettingsItem&, const BrowserSettingsItem&) = default;
};

// Built from config.toml read afresh.
[[nodiscard]] std::expected<std::vector<BrowserSettingsItem>, CliError> menu_items(
    const dovek_config::paths::Paths& paths, const dovek_env::Environment& env);

// `program` run with exactly `args`, standard input closed: its trimmed standard output, or its
// trimmed standard error as the error when it exits unsuccessfully. A waiter that gives up kills
// it with its process group, unless `args` are "browser" "setup", which runs on by itself.
[[nodiscard]] dovek_async::Async<std::expected<std::string, CliError>> run_program(std::filesystem::path program,
                                                                                   std::vector<std::string> args,
                                                                                   dovek_env::Environment env);

// This program run with exactly `args`, standard input closed: its trimmed standard output, or
// its trimmed standard error as the error when it exits unsuccessfully.
[[nodiscard]] dovek_async::Async<std::expected<std::string, CliError>> run_browser_command(
    std::vector<std::string> args, const dovek_env::Environment& env, dovek_async::Executor blocking);

// Carries out a menu entry; the line the dialog shows.
[[nodiscard]] dovek_async::Async<std::expected<std::string, CliError>> apply_action(
    const dovek_config::paths::Paths& paths, BrowserSettingsAction action, const dovek_env::Environment& env,
    dovek_async::Executor blocking);

}  // namespace velmora_program::browser_settings
