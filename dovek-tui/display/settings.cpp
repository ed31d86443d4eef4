/*
 * Builds a front end's session settings from a server message and turns provider, model and effort
 * into or out of text. from_wire checks each enumerated field before copying anything, so a caller
 * gets a full copy or none.
 */
#include "dovek-tui/display/settings.h"

#include <array>

namespace dovek_tui::display::settings {

namespace {

// The order matters: parse_effort takes index plus 1 as the Effort value, so "none" is 1 and
// "max", at index 6, is 7.
constexpr std::array<std::string_view, 7> kEffortNames = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

}  // namespace

std::optional<SessionSettings> SessionSettings::from_wire(const dovek_protocol::v1::ThreadSettings& w) {
  using dovek_protocol::v1::known;
  if (w.effort && !known(*w.effort)) return std::nullopt;
  if (w.last_effective_speed && !known(*w.last_effective_speed)) return std::nullopt;
  // Unspecified is a valid backend, though the same zero value is refused for mode, profile and
  // speed.
  const bool backend = w.backend == dovek_protocol::v1::Backend::Unspecified || known(w.backend);
  if (!known(w.mode) || !known(w.profile) || !backend || !known(w.speed)) return std::nullopt;
  SessionSettings s;
  s.model = w.model;
  s.provider = w.provider;
  s.effort = w.effort;
  s.speed = w.speed;
  s.mode = w.mode;
  s.profile = w.profile;
  s.backend = w.backend;
  s.last_effective_speed = w.last_effective_speed;
  s.last_prompt_tokens = w.last_prompt_tokens;
  s.revision = w.revision;
  s.goal = w.goal;
  s.usage = w.usage;
  s.capabilities = w.capabilities;
  s.execution_policy = w.execution_policy;
  s.unattended = w.unattended;
  return s;
}

std::string SessionSettings::display_model() const {
  // An exact comparison: "Velmora" is shown with its prefix, and an empty provider gives "/model".
  if (provider == "velmora") return model;
  return provider + "/" + model;
}

std::pair<std::string, std::string> SessionSettings::selection() const { return {provider, model}; }

std::variant<Effort, std::string> parse_effort(std::string_view text) {
  for (size_t i = 0; i < kEffortNames.size(); ++i)
    if (kEffortNames[i] == text) return static_cast<Effort>(i + 1);
  return std::string(text);
}

}  // namespace dovek_tui::display::settings
