/*
 * Parses option texts by looking them up in a name table kept beside the enumeration. Three
 * from_str functions share one lookup and differ in the config key and wording of the error they
 * build on a miss. The tables drive both parsing and, for reasoning effort, the list of allowed
 * values in the error.
 */
#include "config/model_options.h"

#include "config/agents_stage_manager.h"

namespace dovek_config {

namespace {
template <class E, size_t N>
std::optional<E> match(std::string_view text, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    // The array index becomes the enumerator, so kNames must stay in declaration order: "xhigh"
    // sits at index 5, which is XHigh. Reordering one without the other silently changes what a
    // text means.
    if (names[i] == text) return E(static_cast<typename E::Value>(i));
  }
  return std::nullopt;
}
}  // namespace

namespace model_options {

std::string ReasoningEffort::allowed_values() {
  std::string out;
  for (std::string_view n : kNames) {
    // The output is empty only before the first name, so no bar leads or trails.
    if (!out.empty()) out += '|';
    out += n;
  }
  return out;
}

std::expected<ReasoningEffort, ConfigError> ReasoningEffort::from_str(std::string_view text) {
  if (auto v = match<ReasoningEffort>(text, kNames)) return *v;
  return std::unexpected(ConfigError::invalid_value(
      "reasoning_effort", "unknown value `" + std::string(text) + "`; allowed: " + allowed_values()));
}

std::expected<Speed, ConfigError> Speed::from_str(std::string_view text) {
  if (auto v = match<Speed>(text, kNames)) return *v;
  return std::unexpected(ConfigError::invalid_value(
      "service_tier", "unknown value `" + std::string(text) + "`; allowed: standard|fast|ultra_fast"));
}

}  // namespace model_options

namespace agents_stage_manager {

std::expected<AgentsStageManagerGroup, ConfigError> AgentsStageManagerGroup::from_str(std::string_view text) {
  if (auto v = match<AgentsStageManagerGroup>(text, kNames)) return *v;
  return std::unexpected(
      ConfigError::invalid_value("agents_stage_manager_group", "expected project, status, or model"));
}

}  // namespace agents_stage_manager

}  // namespace dovek_config
