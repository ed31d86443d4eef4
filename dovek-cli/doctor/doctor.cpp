/*
 * Runs the checks and turns their results into the text the command prints. run calls collect,
 * which fills one Context with the paths, environment and working directory, loads the
 * configuration and passes both to the checks. What follows the common checks depends on whether
 * the configuration loaded. assemble then makes the Report, and run renders it as JSON or text and
 * notes whether it failed.
 */
#include "dovek-cli/doctor/doctor.h"

#include <unistd.h>

#include <system_error>

#include "config/config.h"
#include "config/paths.h"
#include "config/redaction.h"
#include "dovek-cli/doctor/checks.h"
#include "env/environment.h"
#include "fs/path.h"

namespace velmora::cmd::doctor {
namespace {

// Takes a Config and not a LoadedConfig, so collect may call it only after a successful load.
std::vector<Check> collect_configured(const Context& ctx, const dovek_config::Config& config, bool no_memory,
                                      bool launch) {
  std::vector<Check> out;
  out.push_back(check_mcp(ctx, config));
  out.push_back(check_memory(ctx, config, no_memory));
  for (auto& c : async_checks(ctx, config, launch)) out.push_back(std::move(c));
  out.push_back(check_tools(ctx));
  out.push_back(check_computer(ctx, config));
  return out;
}

}  // namespace

Report collect(const dovek_config::paths::Paths& paths, const dovek_env::Environment& env, bool no_memory,
               bool launch_playwright) {
  Context ctx{.paths = &paths, .env = &env, .cwd = std::nullopt, .cwd_error = {}};
  // A missing working directory does not end the run: cwd stays empty and the reason is kept for
  // the checks to use.
  if (auto cwd = dovek_fs::path::current_dir()) ctx.cwd = std::move(*cwd);
  else ctx.cwd_error = cwd.error().message();

  auto config = dovek_config::Config::load(paths);
  // On success loaded holds a pointer into config, so config must stay alive and unmoved until the
  // last check returns. On failure the text is redacted here, before a check can put it in the
  // report.
  LoadedConfig loaded =
      config ? LoadedConfig(&*config)
             : LoadedConfig(std::unexpect, dovek_config::redaction::redact_value(config.error().to_string()));
  std::vector<Check> checks;
  checks.push_back(check_auth(ctx));
  checks.push_back(check_system(ctx));
  checks.push_back(check_runtime(ctx));
  checks.push_back(check_toolchain(ctx));
  checks.push_back(check_terminal(ctx));
  checks.push_back(check_config(ctx, loaded));
  checks.push_back(check_state(ctx));
  checks.push_back(check_update(ctx, loaded));
  if (loaded) {
    for (auto& c : collect_configured(ctx, **loaded, no_memory, launch_playwright)) checks.push_back(std::move(c));
  } else {
    // These two checks take no configuration, so they still run when it fails to load. The skipped
    // entries carry the redacted error.
    checks.push_back(check_git(ctx));
    checks.push_back(check_tools(ctx));
    for (auto& c : skipped_for_config_error(loaded.error(), Clock::now())) checks.push_back(std::move(c));
  }
  // The order of the calls above does not show in the report, because assemble sorts by id. It
  // matters just for equal ids, where the later check wins.
  return assemble(std::move(checks), dovek_formats::Timestamp::now());
}

Printed run(const Options& options, const dovek_config::paths::Paths& paths, bool no_memory,
            const dovek_env::Environment& env) {
  Report report = collect(paths, env, no_memory, options.playwright);
  Printed printed{.text = {}, .failed = report.overall_status == Status::Fail};
  if (options.json) {
    // render_json ends without a line feed, so one is added here. Color is worked out for the text
    // form alone.
    printed.text = render_json(report) + "\n";
  } else {
    bool color = !options.no_color && stdout_supports_color(env, ::isatty(STDOUT_FILENO) == 1);
    printed.text = render_text(report, TextOptions{.summary = options.summary, .color = color, .ascii = options.ascii});
  }
  return printed;
}

}  // namespace velmora::cmd::doctor
