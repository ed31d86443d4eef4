#include <utility>

#include "config/config.h"
#include "config/paths.h"
#include "config/toml_write.h"
#include "fs/atomic.h"
#include "text/utf8.h"

namespace dovek_config {

namespace {

namespace tw = toml_write;

std::string path_string(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!dovek_text::is_valid_utf8(s)) throw tw::WriteFailure("path contains invalid UTF-8 characters");
  return tw::string_value(s);
}

template <class E>
std::string enum_value(E v) {
  return tw::string_value(v.name());
}

std::vector<std::string> item_names(const std::vector<status_line::StatusLineItem>& items) {
  std::vector<std::string> out;
  for (auto i : items) out.emplace_back(status_line::to_string(i));
  return out;
}

void string_map(tw::Table& t, const std::map<std::string, std::string>& m) {
  for (const auto& [k, v] : m) t.value(k, tw::string_value(v));
}

void mcp_server(tw::Table& t, const mcp::McpServerConfig& s) {
  if (!s.enabled) t.value("enabled", tw::boolean(false));
  t.value("capability", tw::string_value(mcp_types::to_string(s.capability)));
  t.value("transport", tw::string_value(mcp_types::to_string(s.transport)));
  t.value("command", tw::string_value(s.command));
  t.value("args", tw::string_array(s.args));
  string_map(t.table("env"), s.env);
  if (!s.env_vars.empty()) t.value("env_vars", tw::string_array(s.env_vars));
  if (s.url) t.value("url", tw::string_value(*s.url));
  if (s.auth_token) t.value("auth_token", tw::string_value(*s.auth_token));
  if (s.bearer_token_env_var) t.value("bearer_token_env_var", tw::string_value(*s.bearer_token_env_var));
  if (!s.headers.empty()) string_map(t.table("headers"), s.headers);
  if (!s.env_http_headers.empty()) string_map(t.table("env_http_headers"), s.env_http_headers);
  if (s.oauth_audience) t.value("oauth_audience", tw::string_value(*s.oauth_audience));
  if (s.oauth_client) t.value("oauth_client", tw::string_value(*s.oauth_client));
  if (!s.oauth_scopes.empty()) t.value("oauth_scopes", tw::string_array(s.oauth_scopes));
  t.value("read_only_tools", tw::string_array(s.read_only_tools));
  if (s.startup_timeout_sec) t.value("startup_timeout_sec", tw::integer(*s.startup_timeout_sec));
  if (s.tool_timeout_sec) t.value("tool_timeout_sec", tw::integer(*s.tool_timeout_sec));
}

void development_table(tw::Table& root, const development::DevelopmentConfig& d) {
  if (d.is_default()) return;
  namespace dv = development;
  tw::Table& t = root.table("development");
  auto differing = [&](std::string_view k, const std::string& v, std::string_view builtin) {
    if (v != builtin) t.value(k, tw::string_value(v));
  };
  differing("api_url", d.api_url, dv::kDefaultApiUrl);
  differing("search_api_url", d.search_api_url, dv::kDefaultSearchApiUrl);
  differing("image_api_url", d.image_api_url, dv::kDefaultImageApiUrl);
  differing("storage_api_url", d.storage_api_url, dv::kDefaultStorageApiUrl);
  differing("voice_api_url", d.voice_api_url, dv::kDefaultVoiceApiUrl);
  differing("auth_issuer", d.auth_issuer, dv::kDefaultAuthIssuer);
  differing("auth_audience", d.auth_audience, dv::kDefaultAuthAudience);
  if (d.managed_agents_url) differing("managed_agents_url", *d.managed_agents_url, dv::kDefaultManagedAgentsUrl);
}

std::string render(const Config& c) {
  tw::Table root;
  // Plain values first, in field order.
  root.value("default_model_provider", tw::string_value(c.default_model_provider));
  root.value("default_model", tw::string_value(c.default_model));
  root.value("service_tier", enum_value(c.service_tier));
  if (c.reasoning_effort) root.value("reasoning_effort", enum_value(*c.reasoning_effort));
  if (c.term_bg) root.value("term_bg", tw::string_value(*c.term_bg));
  if (c.syntax_theme) root.value("syntax_theme", tw::string_value(*c.syntax_theme));
  root.value("prompt_suggestions", tw::boolean(c.prompt_suggestions));
  root.value("agents_stage_manager_group", enum_value(c.agents_stage_manager_group));
  root.value("auto_compact_enabled", tw::boolean(c.auto_compact_enabled));
  root.value("auto_compact_threshold_percent", tw::integer(c.auto_compact_threshold_percent));
  root.value("compact_keep_recent_user_tokens", tw::integer(c.compact_keep_recent_user_tokens));
  root.value("include_environment_context", tw::boolean(c.include_environment_context));
  root.value("include_project_instructions", tw::boolean(c.include_project_instructions));
  root.value("auto_update_enabled", tw::boolean(c.auto_update_enabled));

  // Then the tables, in field order.
  if (c.telemetry.enabled || c.telemetry.allow_insecure_http || !c.telemetry.endpoint.empty()) {
    tw::Table& t = root.table("telemetry");
    t.value("enabled", tw::boolean(c.telemetry.enabled));
    t.value("endpoint", tw::string_value(c.telemetry.endpoint));
    t.value("allow_insecure_http", tw::boolean(c.telemetry.allow_insecure_http));
  }
  if (c.integrations) {
    tw::Table& t = root.table("integrations");
    if (c.integrations->organization) t.value("organization", tw::string_value(*c.integrations->organization));
    if (c.integrations->connections_url) t.value("connections_url", tw::string_value(*c.integrations->connections_url));
  }
  development_table(root, c.development);
  if (!c.model_providers.empty()) {
    tw::Table& providers = root.table("model_providers");
    for (const auto& [id, p] : c.model_providers) {
      tw::Table& t = providers.table(id);
      t.value("kind", tw::string_value(to_string(p.kind)));
      t.value("base_url", tw::string_value(p.base_url));
    }
  }
  {
    tw::Table& t = root.table("status_line");
    if (c.status_line.items) t.value("items", tw::string_array(item_names(*c.status_line.items)));
    if (c.status_line.secondary_items) {
      t.value("secondary_items", tw::string_array(item_names(*c.status_line.secondary_items)));
    }
    t.value("use_theme_colors", tw::boolean(c.status_line.use_theme_colors));
  }
  if (!c.model_context_windows.empty()) {
    tw::Table& t = root.table("model_context_windows");
    for (const auto& [k, v] : c.model_context_windows) t.value(k, tw::integer(v));
  }
  if (c.browser.enabled || c.browser.chrome_enabled || c.browser.native) {
    tw::Table& t = root.table("browser");
    if (c.browser.enabled) t.value("enabled", tw::boolean(true));
    if (c.browser.chrome_enabled) t.value("chrome_enabled", tw::boolean(true));
    if (c.browser.native) {
      tw::Table& n = t.table("native");
      if (c.browser.native->executable) n.value("executable", path_string(*c.browser.native->executable));
    }
  }
  if (c.playwright.enabled) root.table("playwright").value("enabled", tw::boolean(true));
  if (!c.computer.enabled) root.table("computer").value("enabled", tw::boolean(false));
  if (c.mcp) {
    tw::Table& servers = root.table("mcp").table("servers");
    for (const auto& [name, s] : c.mcp->servers) mcp_server(servers.table(name), s);
  }
  if (c.skills) {
    tw::Table& t = root.table("skills");
    t.value("enabled", tw::boolean(c.skills->enabled));
    t.value("disabled", tw::string_array(c.skills->disabled));
  }
  if (c.memory) {
    tw::Table& t = root.table("memory");
    if (c.memory->use_memories) t.value("use_memories", tw::boolean(*c.memory->use_memories));
    if (c.memory->generate_memories) t.value("generate_memories", tw::boolean(*c.memory->generate_memories));
  }
  if (c.app_server) {
    std::vector<std::string> roots;
    for (const auto& r : c.app_server->allowed_roots) {
      if (!dovek_text::is_valid_utf8(r.native())) throw tw::WriteFailure("path contains invalid UTF-8 characters");
      roots.push_back(r.native());
    }
    root.table("app_server").value("allowed_roots", tw::string_array(roots));
  }
  if (!c.projects.empty()) {
    tw::Table& projects = root.table("projects");
    for (const auto& [path, p] : c.projects) {
      projects.table(path).value("trust_level", tw::string_value(trust::to_string(p.trust_level)));
    }
  }
  return tw::print(root);
}

}  // namespace

std::expected<std::string, ConfigError> Config::to_toml(const Config& config) {
  try {
    return render(config);
  } catch (const tw::WriteFailure& f) {
    return std::unexpected(ConfigError::toml_write(f.what()));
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
