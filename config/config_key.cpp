/*
 * Reads and writes single settings by their text key. Both Config::get and Config::set first turn
 * the key into an enum value through ConfigKey::parse, so an unknown key is refused before any
 * field is looked at, and then switch on that value to reach the field. Reading renders the field
 * as text; writing checks the text and assigns only once the check has passed. A new key needs a
 * case in both switches, with the same field behind each.
 */
#include "config/config_key.h"
#include "formats/record.h"

#include "config/config.h"
#include "fs/path.h"
#include "text/utf8.h"

namespace dovek_config {

// The index of the matching name is cast straight to the enum, so this is right only while kNames
// and Value keep the same order: "search_api_url" is found at index 1 and becomes SearchApiUrl.
std::expected<ConfigKey, ConfigError> ConfigKey::parse(std::string_view key) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == key) return ConfigKey(static_cast<Value>(i));
  }
  // Reached only when no name matched; the message lists the names in table order.
  std::string allowed;
  for (std::string_view n : kNames) {
    if (!allowed.empty()) allowed += ", ";
    allowed += n;
  }
  return std::unexpected(ConfigError::invalid_value(std::string(key), "unknown key (allowed: " + allowed + ")"));
}

namespace {

std::string render_bool(bool b) { return b ? "true" : "false"; }

// Decodes the whole JSON object and then checks every entry, so the caller gets either a complete
// valid map or an error, and can replace its own map in one step.
[[nodiscard]] std::expected<std::map<std::string, uint64_t>, ConfigError> parse_context_windows(
    std::string_view key, std::string_view value) {
  // The unsigned value type makes decoding itself refuse {"a/b": -1}, which is therefore reported
  // as a JSON error and not as an invalid value.
  auto windows = dovek_formats::from_json<std::map<std::string, uint64_t>>(value);
  if (!windows) return std::unexpected(ConfigError::json(std::move(windows.error())));
  for (const auto& [k, v] : *windows) {
    // The key needs a slash somewhere and the capacity must not be 0. One bad entry rejects all:
    // {"a/b": 7, "nokey": 3} fails on "nokey" although "a/b" is fine.
    if (k.find('/') == std::string::npos || v == 0) {
      return std::unexpected(
          ConfigError::invalid_value(std::string(key), "expected positive capacities keyed by provider/model"));
    }
  }
  // `*windows` is an lvalue of another type than the result, so without the move the map would be
  // copied.
  return std::move(*windows);
}

}  // namespace

// An unknown key is the only failure. Unset optional texts render as "", which is also what `set`
// takes to clear them.
std::expected<std::string, ConfigError> Config::get(std::string_view key) const {
  auto k = ConfigKey::parse(key);
  if (!k) return std::unexpected(k.error());
  // The switch works on the enum through ConfigKey's implicit conversion to Value.
  switch (*k) {
    case ConfigKey::ApiUrl:
      return development.api_url;
    case ConfigKey::SearchApiUrl:
      return development.search_api_url;
    case ConfigKey::ImageApiUrl:
      return development.image_api_url;
    case ConfigKey::StorageApiUrl:
      return development.storage_api_url;
    case ConfigKey::VoiceApiUrl:
      return development.voice_api_url;
    case ConfigKey::DefaultModel:
      return default_model;
    case ConfigKey::DefaultModelProvider:
      return default_model_provider;
    case ConfigKey::AuthIssuer:
      return development.auth_issuer;
    case ConfigKey::AuthAudience:
      return development.auth_audience;
    case ConfigKey::ServiceTier:
      return std::string(service_tier.name());
    case ConfigKey::ReasoningEffort:
      return reasoning_effort ? std::string(reasoning_effort->name()) : "";
    case ConfigKey::PromptSuggestions:
      return render_bool(prompt_suggestions);
    case ConfigKey::TermBg:
      return term_bg.value_or("");
    case ConfigKey::SyntaxTheme:
      return syntax_theme.value_or("");
    case ConfigKey::AgentsStageManagerGroup:
      return std::string(agents_stage_manager_group.name());
    case ConfigKey::AutoCompactEnabled:
      return render_bool(auto_compact_enabled);
    case ConfigKey::AutoCompactThresholdPercent:
      return std::to_string(auto_compact_threshold_percent);
    case ConfigKey::ModelContextWindows:
      return dovek_formats::to_json(model_context_windows);
    case ConfigKey::CompactKeepRecentUserTokens:
      return std::to_string(compact_keep_recent_user_tokens);
    case ConfigKey::IncludeEnvironmentContext:
      return render_bool(include_environment_context);
    case ConfigKey::IncludeProjectInstructions:
      return render_bool(include_project_instructions);
    case ConfigKey::AutoUpdateEnabled:
      return render_bool(auto_update_enabled);
    case ConfigKey::BrowserEnabled:
      return render_bool(browser.enabled);
    case ConfigKey::PlaywrightEnabled:
      return render_bool(playwright.enabled);
    case ConfigKey::ComputerEnabled:
      return render_bool(computer.enabled);
    case ConfigKey::ManagedAgentsUrl:
      // Gives the address in effect, not the stored field: while managed_agents_url is unset this
      // still returns the built-in URL.
      return std::string(resolved_managed_agents_url());
    case ConfigKey::MemoryUse:
      // Memory counts as on unless it is switched off explicitly: a missing table and a table
      // without this flag both give "true"; just a stored false gives "false".
      return render_bool(!memory || memory->use_memories.value_or(true));
    case ConfigKey::MemoryGenerate:
      return render_bool(!memory || memory->generate_memories.value_or(true));
  }
  // Every enumerator has a case above. A key added without one would end here and read as empty.
  return std::string();
}

// Every branch parses or validates into a temporary before it assigns, so a failed call leaves the
// Config as it was. White space is treated per key: some keys store the text as given, others the
// trimmed text.
std::expected<void, ConfigError> Config::set(std::string_view key, std::string_view value) {
  auto k = ConfigKey::parse(key);
  if (!k) return std::unexpected(k.error());
  const std::string key_text(key);
  const std::string_view trimmed = dovek_text::trim_white_space(value);
  using Unexpected = std::unexpected<ConfigError>;

  // Parses the untrimmed value, so " true" is refused.
  auto set_bool = [&](bool& field) -> std::expected<void, ConfigError> {
    auto b = parse_bool(key, value);
    if (!b) return Unexpected(b.error());
    field = *b;
    return {};
  };
  auto set_url = [&](std::string& field) -> std::expected<void, ConfigError> {
    if (auto ok = validate_service_url(key, value); !ok) return Unexpected(ok.error());
    field = std::string(value);
    return {};
  };
  // Trimming only decides whether there is any text; " m " is stored with its spaces, while "   "
  // is refused.
  auto set_text = [&](std::string& field) -> std::expected<void, ConfigError> {
    if (trimmed.empty()) return Unexpected(ConfigError::invalid_value(key_text, "must not be empty"));
    field = std::string(value);
    return {};
  };
  // The member pointer lets one lambda serve both memory flags. The table is created after the
  // value has parsed, so a bad value doesn't leave an empty table behind, and a new table keeps
  // the other flag unset.
  auto set_memory = [&](std::optional<bool> MemoryConfig::*flag) -> std::expected<void, ConfigError> {
    auto b = parse_bool(key, value);
    if (!b) return Unexpected(b.error());
    if (!memory) memory = MemoryConfig{};
    (*memory).*flag = *b;
    return {};
  };

  switch (*k) {
    case ConfigKey::ApiUrl:
      return set_url(development.api_url);
    case ConfigKey::SearchApiUrl:
      return set_url(development.search_api_url);
    case ConfigKey::ImageApiUrl:
      return set_url(development.image_api_url);
    case ConfigKey::StorageApiUrl:
      return set_url(development.storage_api_url);
    case ConfigKey::VoiceApiUrl:
      return set_url(development.voice_api_url);
    case ConfigKey::AuthIssuer:
      return set_url(development.auth_issuer);
    case ConfigKey::DefaultModel:
      return set_text(default_model);
    case ConfigKey::AuthAudience:
      return set_text(development.auth_audience);
    case ConfigKey::DefaultModelProvider: {
      // The form of the id is checked before the lookup, so "a/b" is reported as a malformed id
      // and "local" as one that is not configured.
      if (auto ok = validate_provider_id(value); !ok) return Unexpected(ok.error());
      // The built-in provider needs no entry in model_providers. Any other must be in the table
      // before it can become the default.
      if (value != kBuiltinProviderId && !model_providers.contains(std::string(value))) {
        return Unexpected(
            ConfigError::invalid_value(key_text, "model provider '" + std::string(value) + "' is not configured"));
      }
      default_model_provider = std::string(value);
      return {};
    }
    case ConfigKey::ServiceTier: {
      auto s = model_options::Speed::from_str(value);
      if (!s) return Unexpected(s.error());
      service_tier = *s;
      return {};
    }
    case ConfigKey::ReasoningEffort: {
      // Blank text clears the choice; anything else goes to from_str untrimmed.
      if (trimmed.empty()) {
        reasoning_effort.reset();
        return {};
      }
      auto e = model_options::ReasoningEffort::from_str(value);
      if (!e) return Unexpected(e.error());
      reasoning_effort = *e;
      return {};
    }
    case ConfigKey::AgentsStageManagerGroup: {
      auto g = agents_stage_manager::AgentsStageManagerGroup::from_str(value);
      if (!g) return Unexpected(g.error());
      agents_stage_manager_group = *g;
      return {};
    }
    case ConfigKey::TermBg: {
      if (trimmed.empty()) {
        term_bg.reset();
        return {};
      }
      // Compared after trimming but with exact case: "  dark " is stored as "dark", while "Dark"
      // is refused.
      if (trimmed != "light" && trimmed != "dark") {
        return Unexpected(ConfigError::invalid_value(
            key_text, "unknown appearance '" + std::string(trimmed) + "' (allowed: light, dark)"));
      }
      term_bg = std::string(trimmed);
      return {};
    }
    case ConfigKey::SyntaxTheme: {
      if (trimmed.empty()) {
        syntax_theme.reset();
        return {};
      }
      // The theme must be a single path component, so "../x" is refused. The error is wrapped
      // again to carry this key.
      if (auto ok = dovek_fs::path::validate_path_component(trimmed, "syntax_theme"); !ok) {
        return Unexpected(ConfigError::invalid_value(key_text, ok.error().message()));
      }
      syntax_theme = std::string(trimmed);
      return {};
    }
    case ConfigKey::ManagedAgentsUrl: {
      if (trimmed.empty()) {
        development.managed_agents_url.reset();
        return {};
      }
      // Unlike the other service URLs, this one is checked and stored trimmed. Blank text has
      // already reset it above, which makes `get` fall back to the built-in URL.
      if (auto ok = validate_service_url("managed_agents_url", trimmed); !ok) return Unexpected(ok.error());
      development.managed_agents_url = std::string(trimmed);
      return {};
    }
    case ConfigKey::AutoCompactThresholdPercent: {
      auto n = parse_compact_percent(key, value);
      if (!n) return Unexpected(n.error());
      auto_compact_threshold_percent = *n;
      return {};
    }
    case ConfigKey::CompactKeepRecentUserTokens: {
      // The number is stored, not its text: "007" reads back as "7".
      auto n = parse_positive_integer(key, value);
      if (!n) return Unexpected(n.error());
      compact_keep_recent_user_tokens = *n;
      return {};
    }
    case ConfigKey::ModelContextWindows: {
      auto windows = parse_context_windows(key, value);
      if (!windows) return Unexpected(windows.error());
      // Replaces the whole map and merges nothing: entries missing from the new text are gone, and
      // "{}" empties it.
      model_context_windows = std::move(*windows);
      return {};
    }
    case ConfigKey::PromptSuggestions:
      return set_bool(prompt_suggestions);
    case ConfigKey::AutoCompactEnabled:
      return set_bool(auto_compact_enabled);
    case ConfigKey::IncludeEnvironmentContext:
      return set_bool(include_environment_context);
    case ConfigKey::IncludeProjectInstructions:
      return set_bool(include_project_instructions);
    case ConfigKey::AutoUpdateEnabled:
      return set_bool(auto_update_enabled);
    case ConfigKey::BrowserEnabled:
      return set_bool(browser.enabled);
    case ConfigKey::PlaywrightEnabled:
      return set_bool(playwright.enabled);
    case ConfigKey::ComputerEnabled:
      return set_bool(computer.enabled);
    case ConfigKey::MemoryUse:
      return set_memory(&MemoryConfig::use_memories);
    case ConfigKey::MemoryGenerate:
      return set_memory(&MemoryConfig::generate_memories);
  }
  // A key without a case would report success here with nothing stored.
  return {};
}

}  // namespace dovek_config
