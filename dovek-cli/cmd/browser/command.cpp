/*
 * Carries out one parsed `velmora browser` command: run() finds which alternative the command
 * holds and hands it to a local handler, to browser_settings for the access switches, or to
 * run_bridge. Results go to standard output through say(), and failures return as a CliError
 * without being printed here. setup and check both pass the bundle through verify_installed, so a
 * fresh install and a configured one meet the same tests. Only setup takes a lock here, and it
 * reads the configuration after it holds it.
 */
#include "dovek-cli/cmd/browser/command.h"

#include "async/race.h"
#include "async/runtime.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-cli/cmd/browser/bridge.h"
#include "dovek-cli/cmd/browser/macos.h"
#include "env/environment.h"
#include "formats/record.h"
#include "fs/atomic.h"
#include "fs/lock.h"
#include "velmora-program/browser_rules.h"
#include "velmora-program/browser_settings.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::browser {

// `problem` stays empty when there is nothing to report, including when no bundle is installed.
struct StatusJson {
  bool enabled = false;
  bool installed = false;
  std::optional<std::string> problem;
  std::string installation;
};

}  // namespace velmora::cmd::browser

DOVEK_DECLARE_CODEC(velmora::cmd::browser::StatusJson);

namespace velmora::cmd::browser {

// These names are the keys of the printed JSON, so renaming one changes the output for its
// readers. kWriteNull keeps `problem` in the record as null instead of dropping it.
constexpr auto describe(dovek_formats::tag_t<StatusJson>) {
  using namespace dovek_formats;
  return record<StatusJson>("BrowserStatus", req("enabled", &StatusJson::enabled),
                            req("installed", &StatusJson::installed), opt("problem", &StatusJson::problem, kWriteNull),
                            req("installation", &StatusJson::installation));
}

}  // namespace velmora::cmd::browser

DOVEK_DEFINE_RECORD_CODEC(velmora::cmd::browser::StatusJson);

namespace velmora::cmd::browser {

namespace {

namespace fs = std::filesystem;
using dovek_config::Config;

// setup prints this as advice and still succeeds, while check returns it as its error.
constexpr const char* kEnableInBrowser = "Enable Pelko in /browser.";

// Turns the configuration's own error type into the CliError that the handlers return.
[[nodiscard]] std::expected<Config, velmora_program::CliError> load(const dovek_config::paths::Paths& paths) {
  auto config = Config::load(paths);
  if (!config) return std::unexpected(velmora_program::CliError(config.error().to_string()));
  return std::move(*config);
}

void say(const std::string& line) { velmora_program::standard_output::put(stdout, line + "\n"); }

// The signature and version, then the extension inside the bundle; prints the version line.
[[nodiscard]] std::expected<void, velmora_program::CliError> verify_installed(const fs::path& executable) {
  auto version = velmora_program::browser_rules::verify_pelko_signature(executable);
  if (!version) return std::unexpected(version.error());
  // Printed before the extension is checked, so a signed bundle without its extension leaves this
  // line on standard output and then fails.
  say("Pelko " + *version + " at " + executable.string());
  return velmora_program::browser_rules::check_pelko_extension(executable);
}

#if defined(__APPLE__) && defined(__aarch64__)
// A constant instead of conditional code, so the install branch is compiled on every platform and
// setup decides at run time.
constexpr bool kInstallsPelko = true;
#else
constexpr bool kInstallsPelko = false;
#endif

// The installer on a runtime of its own, for a command that runs before the start-up's.
[[nodiscard]] std::expected<fs::path, velmora_program::CliError> install_into(const fs::path& destination,
                                                                              const std::optional<fs::path>& manifest) {
  dovek_async::Runtime rt(1, 2);
  std::optional<std::expected<fs::path, velmora_program::CliError>> out;
  // block_on waits for the task, and into() stores its result in `out`; this is why `out` can be
  // read without a test below. The runtime must outlive the task that uses its executors.
  dovek_async::block_on(
      rt.executor(), dovek_async::into(macos::install_pelko(destination, manifest, {}, rt.blocking_executor()), out));
  return std::move(*out);
}

[[nodiscard]] std::expected<void, velmora_program::CliError> setup(const velmora_program::BrowserCommand::Setup& s,
                                                                   const dovek_config::paths::Paths& paths,
                                                                   const dovek_env::Environment& env) {
  // Needed even when another bundle is configured, because the install location under the home
  // folder is compared with it below.
  if (!env.home()) return std::unexpected(velmora_program::CliError("determine the user's home directory"));
  // The lock file lives in this directory, so it must exist first.
  if (auto made = dovek_fs::atomic::create_private_dirs(paths.root(), paths.root()); !made)
    return std::unexpected(velmora_program::CliError("create the state directory", {made.error().message()}));
  // Does not wait. An error means the lock could not be tried, while an empty result means another
  // setup holds it. The lock stays held until this function returns, which covers both the
  // installation and the verification.
  auto lock = dovek_fs::lock::try_lock_exclusive(paths.root() / "pelko-setup.lock");
  if (!lock) return std::unexpected(velmora_program::CliError("lock Pelko setup", {lock.error().message()}));
  if (!*lock)
    return std::unexpected(velmora_program::CliError("Another Pelko setup is running; retry when it finishes"));
  auto config = load(paths);
  if (!config) return std::unexpected(config.error());
  const fs::path local_app = *env.home() / "Applications" / "Pelko.app";
  const auto wanted = config->browser.executable(env);
  bool install = !wanted.has_value();
  // Only the bundle at setup's own location is installed when missing. With no executable found,
  // install; with ~/Applications/Pelko.app named but absent, install; with it present, or with a
  // path elsewhere, only verify. A configured path elsewhere that is missing is therefore never
  // replaced by an install.
  if (wanted && *wanted == local_app / "Contents" / "MacOS" / "Chromium") {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link at this place counts as
    // present and is left alone.
    const bool present = fs::exists(fs::symlink_status(local_app, ec));
    // "No such file" is the ordinary absent case. Any other error leaves it unknown whether
    // something is there, so setup stops before it could install over it.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(velmora_program::CliError("examine " + local_app.string(), {ec.message()}));
    install = !present;
  }
  fs::path executable;
  if (install) {
    // The signed releases are built for macOS on Apple Silicon; elsewhere Pelko is installed by
    // hand.
    if (!kInstallsPelko)
      return std::unexpected(velmora_program::CliError(
          "Pelko cannot be installed on this system. Install Pelko and configure browser.native.executable."));
    auto installed = install_into(local_app, s.manifest);
    if (!installed) return std::unexpected(installed.error());
    executable = std::move(*installed);
  } else {
    // `install` is false only when `wanted` has a value.
    executable = *wanted;
  }
  if (auto ok = verify_installed(executable); !ok) return ok;
  // Setup does not switch access on; it only says what remains to be done.
  say(config->browser.enabled ? "Open Pelko to connect its browser extension." : kEnableInBrowser);
  return {};
}

[[nodiscard]] std::expected<void, velmora_program::CliError> browser_status(const dovek_config::paths::Paths& paths,
                                                                            const dovek_env::Environment& env) {
  auto config = load(paths);
  if (!config) return std::unexpected(config.error());
  const auto installed = config->browser.installed_executable(env);
  // A missing or refused bundle is reported inside the record and the command still succeeds. Only
  // a configuration that cannot be loaded makes it fail.
  StatusJson j{.enabled = config->browser.enabled,
               .installed = installed.has_value(),
               .problem = velmora_program::browser_rules::browser_problem(installed),
               .installation = "automatic"};
  say(dovek_formats::to_json(j));
  return {};
}

[[nodiscard]] std::expected<void, velmora_program::CliError> check(const dovek_config::paths::Paths& paths,
                                                                   const dovek_env::Environment& env) {
  auto config = load(paths);
  if (!config) return std::unexpected(config.error());
  const auto installed = config->browser.installed_executable(env);
  if (!installed)
    return std::unexpected(velmora_program::CliError(
        "Setup required. On Apple Silicon run `velmora browser setup`. On other platforms install Pelko and "
        "configure browser.native.executable."));
  if (auto ok = verify_installed(*installed); !ok) return ok;
  // Tested last, so a sound bundle prints its version line even when access is off.
  if (!config->browser.enabled) return std::unexpected(velmora_program::CliError(kEnableInBrowser));
  say("Browser control is enabled. Open Pelko to connect its browser extension.");
  return {};
}

}  // namespace

std::expected<void, velmora_program::CliError> run(const velmora_program::BrowserCommand& command,
                                                   const dovek_config::paths::Paths& paths,
                                                   const dovek_env::Environment& env) {
  const auto& v = command.value;
  if (auto* s = std::get_if<velmora_program::BrowserCommand::Setup>(&v)) return setup(*s, paths, env);
  if (std::holds_alternative<velmora_program::BrowserCommand::Status>(v)) return browser_status(paths, env);
  if (std::holds_alternative<velmora_program::BrowserCommand::Enable>(v))
    return velmora_program::browser_settings::set_pelko_enabled(paths, true, env);
  if (std::holds_alternative<velmora_program::BrowserCommand::Disable>(v))
    return velmora_program::browser_settings::set_pelko_enabled(paths, false, env);
  if (std::holds_alternative<velmora_program::BrowserCommand::Check>(v)) return check(paths, env);
  if (auto* b = std::get_if<velmora_program::BrowserCommand::Bridge>(&v))
    return run_bridge(paths, b->profiles, b->chrome, env);
  // The six other alternatives have returned by now. std::get throws if a new one is added without
  // a branch above.
  const auto& chrome = std::get<velmora_program::BrowserCommand::Chrome>(v).command.value;
  if (std::holds_alternative<velmora_program::ChromeCommand::Status>(chrome)) {
    auto config = load(paths);
    if (!config) return std::unexpected(config.error());
    // The bare word matters: the Chrome bridge asks this program whether access is still on, and
    // refuses its calls when the answer is "false".
    say(config->browser.chrome_enabled ? "true" : "false");
    return {};
  }
  if (std::holds_alternative<velmora_program::ChromeCommand::Enable>(chrome))
    return velmora_program::browser_settings::set_chrome_enabled(paths, true);
  if (std::holds_alternative<velmora_program::ChromeCommand::Disable>(chrome))
    return velmora_program::browser_settings::set_chrome_enabled(paths, false);
  // Whatever is not status, enable or disable ends here, so a new Chrome subcommand needs its own
  // branch above or it will list profiles.
  return run_bridge(paths, /*profiles=*/true, /*chrome=*/true, env);
}

}  // namespace velmora::cmd::browser
