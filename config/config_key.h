/*
 * Ties each setting's text name to an enum value by position: the value is the index of its name
 * in the table, so parsing is a search and naming is an array lookup. The conversions to and from
 * the enum are implicit, so callers can pass or switch on either form.
 */
#pragma once

// The flat key names by which single settings are read and set.

#include <cstdint>
#include <expected>
#include <string_view>

#include "config/error.h"

namespace dovek_config {

class ConfigKey {
 public:
  // The order must match kNames entry by entry: TermBg is 12 and kNames[12] is "term_bg". A value
  // inserted in only one of the two lists shifts all later keys onto the wrong setting.
  enum Value : uint8_t {
    ApiUrl,
    SearchApiUrl,
    ImageApiUrl,
    StorageApiUrl,
    VoiceApiUrl,
    DefaultModel,
    DefaultModelProvider,
    AuthIssuer,
    AuthAudience,
    ServiceTier,
    ReasoningEffort,
    PromptSuggestions,
    TermBg,
    SyntaxTheme,
    AgentsStageManagerGroup,
    AutoCompactEnabled,
    AutoCompactThresholdPercent,
    ModelContextWindows,
    CompactKeepRecentUserTokens,
    IncludeEnvironmentContext,
    IncludeProjectInstructions,
    AutoUpdateEnabled,
    BrowserEnabled,
    PlaywrightEnabled,
    ComputerEnabled,
    ManagedAgentsUrl,
    MemoryUse,
    MemoryGenerate,
  };
  static constexpr std::string_view kNames[] = {
      "api_url",
      "search_api_url",
      "image_api_url",
      "storage_api_url",
      "voice_api_url",
      "default_model",
      "default_model_provider",
      "auth_issuer",
      "auth_audience",
      "service_tier",
      "reasoning_effort",
      "prompt_suggestions",
      "term_bg",
      "syntax_theme",
      "agents_stage_manager_group",
      "auto_compact_enabled",
      "auto_compact_threshold_percent",
      "model_context_windows",
      "compact_keep_recent_user_tokens",
      "include_environment_context",
      "include_project_instructions",
      "auto_update_enabled",
      "browser_enabled",
      "playwright_enabled",
      "computer_enabled",
      "managed_agents_url",
      "memory_use",
      "memory_generate",
  };

  constexpr ConfigKey(Value v) : v_(v) {}          // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)
  // Indexes without a bounds check, so `v_` has to be one of the enumerators above.
  std::string_view name() const { return kNames[v_]; }

  // Exact, case-sensitive; anything else is "unknown key (allowed: ...)".
  [[nodiscard]] static std::expected<ConfigKey, ConfigError> parse(std::string_view key);

 private:
  Value v_;
};

}  // namespace dovek_config
