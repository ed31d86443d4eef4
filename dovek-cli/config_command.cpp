/*
 * Carries out the config subcommands. Reads load a fresh Config, while a set makes its change
 * inside config_lock::update and so works on the Config that call hands over. Failures travel as
 * std::expected values: the library's ConfigError becomes a CliError here, and the caller decides
 * what to do with it. Output is written as it is produced, so a listing that fails halfway leaves
 * its earlier lines in the stream.
 */
#include "dovek-cli/config_command.h"

#include <string>
#include <string_view>

#include "config/config.h"
#include "config/paths.h"
#include "config/toml_write.h"
#include "velmora-program/config_lock.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::config {

namespace {

namespace dev = dovek_config::development;
using dovek_config::Config;
using dovek_config::ConfigError;
using dovek_config::paths::Paths;

[[nodiscard]] velmora_program::CliError from(const ConfigError& e) { return velmora_program::CliError(e.to_string()); }

void put(std::FILE* f, std::string_view s) { velmora_program::standard_output::put(f, s); }

// The key padded to its column, " = ", the value.
void line(std::FILE* f, std::string_view key, size_t width, std::string_view value) {
  std::string s(key);
  // A key at or over the width gets no padding, which also keeps the subtraction from wrapping:
  // with 13, config_file (11) gets two spaces and default_model (13) none.
  if (s.size() < width) s.append(width - s.size(), ' ');
  s += " = ";
  s += value;
  s += '\n';
  put(f, s);
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// The development settings that differ from their built-in values, as TOML.
[[nodiscard]] std::expected<std::string, velmora_program::CliError> development_text(const dev::DevelopmentConfig& d) {
  dovek_config::toml_write::Table t;
  auto add = [&](std::string_view key, const std::string& value, std::string_view builtin) {
    // Compared as text, so a setting given explicitly but equal to its built-in value is left out
    // as well.
    if (value != builtin) t.value(key, dovek_config::toml_write::string_value(value));
  };
  add("api_url", d.api_url, dev::kDefaultApiUrl);
  add("search_api_url", d.search_api_url, dev::kDefaultSearchApiUrl);
  add("image_api_url", d.image_api_url, dev::kDefaultImageApiUrl);
  add("storage_api_url", d.storage_api_url, dev::kDefaultStorageApiUrl);
  add("voice_api_url", d.voice_api_url, dev::kDefaultVoiceApiUrl);
  add("auth_issuer", d.auth_issuer, dev::kDefaultAuthIssuer);
  add("auth_audience", d.auth_audience, dev::kDefaultAuthAudience);
  // Unset is skipped before the dereference; a set value must still differ from the built-in one
  // to appear.
  if (d.managed_agents_url) add("managed_agents_url", *d.managed_agents_url, dev::kDefaultManagedAgentsUrl);
  try {
    return dovek_config::toml_write::print(t);
  } catch (const dovek_config::toml_write::WriteFailure& f) {
    return std::unexpected(velmora_program::CliError(f.what()));
  }
}

[[nodiscard]] std::expected<void, velmora_program::CliError> run_show(const Paths& paths, std::FILE* out) {
  auto c = Config::load(paths);
  if (!c) return std::unexpected(from(c.error()));
  // Widths of two interleaved columns: 13 is the length of default_model and 31 that of
  // compact_keep_recent_user_tokens, the longest key below. A longer key would push its equals
  // sign out of line.
  constexpr size_t kShort = 13, kLong = 31;
  line(out, "default_model", kShort, c->default_model);
  line(out, "default_model_provider", kLong, c->default_model_provider);
  line(out, "prompt_suggestions", kLong, bool_text(c->prompt_suggestions));
  line(out, "telemetry_enabled", kLong, bool_text(c->telemetry.enabled));
  line(out, "telemetry_allow_insecure_http", kLong, bool_text(c->telemetry.allow_insecure_http));
  line(out, "telemetry_endpoint_configured", kLong, bool_text(!c->telemetry.endpoint.empty()));
  // An unset option still gets its line. value_or returns a temporary string that lives until the
  // call ends, long enough for the view.
  line(out, "term_bg", kShort, c->term_bg.value_or(""));
  line(out, "syntax_theme", kShort, c->syntax_theme.value_or(""));
  line(out, "config_file", kShort, paths.config_file().string());
  line(out, "data_dir", kShort, paths.root().string());
  line(out, "auto_compact_enabled", kLong, bool_text(c->auto_compact_enabled));
  // get hands this setting over already as text, but it can fail, and by then the lines above are
  // written.
  auto windows = c->get("model_context_windows");
  if (!windows) return std::unexpected(from(windows.error()));
  line(out, "model_context_windows", kLong, *windows);
  line(out, "auto_compact_threshold_percent", kLong, std::to_string(c->auto_compact_threshold_percent));
  line(out, "compact_keep_recent_user_tokens", kLong, std::to_string(c->compact_keep_recent_user_tokens));
  line(out, "include_environment_context", kLong, bool_text(c->include_environment_context));
  line(out, "include_project_instructions", kLong, bool_text(c->include_project_instructions));
  line(out, "auto_update_enabled", kLong, bool_text(c->auto_update_enabled));
  line(out, "playwright_enabled", kLong, bool_text(c->playwright.enabled));
  auto dev_text = development_text(c->development);
  if (!dev_text) return std::unexpected(dev_text.error());
  if (!dev_text->empty()) {
    put(out, "\n[development]\n");
    put(out, *dev_text);
  }
  return {};
}

[[nodiscard]] std::expected<void, velmora_program::CliError> run_get(const Paths& paths, const std::string& key,
                                                                     std::FILE* out) {
  auto c = Config::load(paths);
  if (!c) return std::unexpected(from(c.error()));
  auto v = c->get(key);
  if (!v) return std::unexpected(from(v.error()));
  put(out, *v + "\n");
  return {};
}

[[nodiscard]] std::expected<void, velmora_program::CliError> run_set(const Paths& paths,
                                                                     const velmora_program::ConfigCommand::Set& s,
                                                                     std::FILE* err) {
  // The Config is not loaded here first: a copy read before the update could miss what another
  // writer saved in between.
  auto ok =
      velmora_program::config_lock::update(paths, [&](Config& c) -> std::expected<void, velmora_program::CliError> {
        // An error returned from the callback makes the update fail, so the refused key or value
        // is not saved.
        if (auto set = c.set(s.key, s.value); !set) return std::unexpected(from(set.error()));
        return {};
      });
  if (!ok) return ok;
  put(err, "Set " + s.key + " = " + s.value + "\n");
  return {};
}

}  // namespace

std::expected<void, velmora_program::CliError> show(const Paths& paths, const velmora_program::ConfigCommand& command,
                                                    std::FILE* out, std::FILE* err) {
  // get_if yields null for an alternative that is not held, so each test falls through to the next
  // and the full listing is the default case.
  if (auto* g = std::get_if<velmora_program::ConfigCommand::Get>(&command.value)) return run_get(paths, g->key, out);
  if (auto* s = std::get_if<velmora_program::ConfigCommand::Set>(&command.value)) return run_set(paths, *s, err);
  return run_show(paths, out);
}

}  // namespace velmora::cmd::config
