#pragma once

// `velmora app [PATH]`: opens the desktop application on a folder. Runs before anything else of
// start-up exists.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "velmora-program/error.h"

namespace dovek_env {
class Environment;
}

namespace velmora::cmd::app {

// "velmora://workspace/open?path=<folder, form-encoded>" for a checked folder.
[[nodiscard]] std::expected<std::string, velmora_program::CliError> workspace_url(const std::filesystem::path& path);

// The installed desktop application; none on a system without it.
std::optional<std::filesystem::path> find_desktop_app(const dovek_env::Environment& env);

[[nodiscard]] std::expected<void, velmora_program::CliError> run(const std::filesystem::path& path,
                                                                 const dovek_env::Environment& env);

}  // namespace velmora::cmd::app
