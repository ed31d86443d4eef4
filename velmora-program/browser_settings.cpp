#include "velmora-program/browser_settings.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "async/race.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "env/environment.h"
#include "process/child.h"
#include "process/pipes.h"
#include "text/utf8.h"
#include "velmora-program/browser_rules.h"
#include "velmora-program/config_lock.h"
#include "velmora-program/exec_lines.h"

namespace velmora_program::browser_settings {

std::expected<void, CliError> set_pelko_enabled(const dovek_config::paths::Paths& paths, bool enabled,
                                                const dovek_env::Environment& env) {
  if (enabled) {
    auto config = dovek_config::Config::load(paths);
    if (!config) return std::unexpected(CliError(config.error().to_string()));
    auto executable = config->browser.installed_executable(env);
    if (!executable) return std::unexpected(CliError("Install Pelko before enabling its browser extension."));
    if (auto ok = browser_rules::verify_pelko_signature(*executable); !ok) return std::unexpected(ok.error());
    if (auto ok = browser_rules::check_pelko_extension(*executable); !ok) return ok;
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

}  // namespace velmora_program::browser_settings

namespace velmora_program::browser_settings {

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
  items.push_back({"Refresh", A::Refresh, "Check local installation"});
  return items;
}

namespace {

// The arguments of a command line without quoting.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= line.size();) {
    size_t end = std::min(line.find(' ', at), line.size());
    out.emplace_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string trimmed(const std::string& bytes) {
  return std::string(dovek_text::trim_white_space(dovek_text::lossy_utf8(bytes)));
}

}  // namespace

dovek_async::Async<std::expected<std::string, CliError>> run_program(std::filesystem::path program,
                                                                     std::vector<std::string> args,
                                                                     dovek_env::Environment env) {
  dovek_process::Spec spec;
  spec.program = std::move(program);
  spec.args = args;
  spec.env = std::move(env);
  // An installation goes on even when nobody waits for it any more; any other command is
  // killed with what it started once its waiter gives up.
  const bool setup = args == words("browser setup");
  spec.own_process_group = !setup;
  spec.on_drop = setup ? dovek_process::OnDrop::Leave : dovek_process::OnDrop::KillGroup;
  auto spawned = dovek_process::spawn(spec);
  if (!spawned) co_return std::unexpected(CliError(spawned.error().message()));
  std::shared_ptr<dovek_process::Child> child = std::move(*spawned);
  std::string out, err;
  std::optional<std::expected<void, dovek_fs::io::IoError>> out_read, err_read;
  auto reading =
      dovek_async::all_of(dovek_async::into(dovek_process::read_to_end(child->out, out, SIZE_MAX), out_read),
                          dovek_async::into(dovek_process::read_to_end(child->err, err, SIZE_MAX), err_read));
  co_await std::move(reading);
  auto waiting = dovek_process::wait_exit(child);
  const int status = co_await std::move(waiting);
  if (out_read && !*out_read) co_return std::unexpected(CliError(out_read->error().message()));
  if (err_read && !*err_read) co_return std::unexpected(CliError(err_read->error().message()));
  if (status == -1 || !dovek_process::ExitStatus{status}.success()) co_return std::unexpected(CliError(trimmed(err)));
  co_return trimmed(out);
}

dovek_async::Async<std::expected<std::string, CliError>> run_browser_command(std::vector<std::string> args,
                                                                             const dovek_env::Environment& env,
                                                                             dovek_async::Executor) {
  auto exe = exec_lines::current_executable();
  if (!exe) co_return std::unexpected(exe.error());
  auto running = run_program(std::move(*exe), std::move(args), env);
  co_return co_await std::move(running);
}

dovek_async::Async<std::expected<std::string, CliError>> apply_action(const dovek_config::paths::Paths& paths,
                                                                      BrowserSettingsAction action,
                                                                      const dovek_env::Environment& env,
                                                                      dovek_async::Executor blocking) {
  using A = BrowserSettingsAction;
  using Out = std::expected<std::string, CliError>;
  auto said = [](std::expected<void, CliError> r, const char* text) -> Out {
    if (!r) return std::unexpected(r.error());
    return std::string(text);
  };
  switch (action) {
    case A::EnableChrome:
      co_return co_await dovek_async::run_blocking(blocking, [&] {
        return said(set_chrome_enabled(paths, true),
                    "Google Chrome enabled. Open the profile with the Velmora extension.");
      });
    case A::DisableChrome:
      co_return co_await dovek_async::run_blocking(
          blocking, [&] { return said(set_chrome_enabled(paths, false), "Google Chrome disabled."); });
    case A::CheckChrome:
      co_return co_await run_browser_command(words("browser chrome check"), env, blocking);
    case A::InstallPelko: {
      auto ex = co_await dovek_async::current_executor();
      auto task = dovek_async::spawn(ex, run_browser_command(words("browser setup"), env, blocking));
      co_return co_await task.join();
    }
    case A::EnablePelko:
      co_return co_await dovek_async::run_blocking(blocking, [&] {
        return said(set_pelko_enabled(paths, true, env), "Pelko enabled. Open Pelko to connect its extension.");
      });
    case A::DisablePelko:
      co_return co_await dovek_async::run_blocking(
          blocking, [&] { return said(set_pelko_enabled(paths, false, env), "Pelko disabled."); });
    case A::Refresh:
      co_return std::string("Browser settings refreshed.");
    case A::CheckPelko:
      co_return co_await run_browser_command(words("browser bridge --profiles"), env, blocking);
  }
  co_return std::string("Browser settings refreshed.");
}

}  // namespace velmora_program::browser_settings
