/*
 * Checks a folder, makes the link that asks the desktop application to open it, and looks for that
 * application. run() checks the folder first, so a bad path is reported even where the application
 * is absent.
 */
#include "dovek-cli/app_command.h"

#include <unistd.h>

#include "env/environment.h"
#include "formats/url.h"
#include "fs/entry.h"
#include "fs/io_error.h"
#include "text/utf8.h"

namespace velmora::cmd::app {

std::expected<std::string, velmora_program::CliError> workspace_url(const std::filesystem::path& path) {
  // Resolving comes first and removes `..` and symbolic links, so the later checks, their messages
  // and the link all use one path. It also catches a path that does not exist.
  auto resolved = dovek_fs::file::real_path(path);
  if (!resolved)
    return std::unexpected(
        velmora_program::CliError("could not resolve directory " + path.string(), {resolved.error().message()}));
  const std::filesystem::path& canonical = *resolved;
  std::error_code ec;
  // This overload does not throw: if the status cannot be read it gives false, and the path is
  // reported as no directory.
  if (!std::filesystem::is_directory(canonical, ec))
    return std::unexpected(velmora_program::CliError(canonical.string() + " is not a directory"));
  // On a folder, read permission allows listing it and execute permission allows reaching what is
  // inside, so both are asked for.
  if (auto ok = dovek_fs::file::check_access(canonical, R_OK | X_OK); !ok)
    return std::unexpected(
        velmora_program::CliError("cannot access directory " + canonical.string(), {ok.error().message()}));
  // A POSIX path may hold bytes that are not UTF-8, so this is settled before the path becomes
  // part of the link.
  if (!dovek_text::is_valid_utf8(canonical.native()))
    return std::unexpected(velmora_program::CliError("directory path is not valid UTF-8"));
  // Encoding keeps the path a single parameter: `my proj&x` becomes `my+proj%26x`, where a bare
  // `&` would begin another one.
  return "velmora://workspace/open?" + dovek_formats::serialize_form({{"path", canonical.native()}});
}

// The desktop application is a macOS bundle found through Launch Services; this platform has
// neither, so there is never a candidate.
std::optional<std::filesystem::path> find_desktop_app(const dovek_env::Environment&) { return std::nullopt; }

std::expected<void, velmora_program::CliError> run(const std::filesystem::path& path,
                                                   const dovek_env::Environment& env) {
  auto url = workspace_url(path);
  if (!url) return std::unexpected(url.error());
  if (!find_desktop_app(env))
    return std::unexpected(velmora_program::CliError(
        "Velmora Desktop is not installed. Install the production app and run velmora app again."));
  return std::unexpected(velmora_program::CliError("could not run the macOS open command"));
}

}  // namespace velmora::cmd::app
