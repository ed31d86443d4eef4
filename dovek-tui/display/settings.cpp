#include "dovek-tui/display/settings.h"

#include <array>

namespace dovek_client::settings {

namespace {

constexpr std::array<std::string_view, 7> kEffortNames = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

bool in(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

}  // namespace

std::optional<SessionSettings> SessionSettings::from_wire(const dovek_protocol::v1::ThreadSettings& w) {
  if (w.effort && !in(*w.effort, 1, 7)) return std::nullopt;
  if (w.last_effective_speed && !in(*w.last_effective_speed, 1, 3)) return std::nullopt;
  if (!in(w.mode, 1, 2) || !in(w.profile, 1, 2) || !in(w.backend, 0, 4) || !in(w.speed, 1, 3)) return std::nullopt;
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
  if (provider == "velmora") return model;
  return provider + "/" + model;
}

std::pair<std::string, std::string> SessionSettings::selection() const { return {provider, model}; }

std::variant<Effort, std::string> parse_effort(std::string_view text) {
  for (size_t i = 0; i < kEffortNames.size(); ++i)
    if (kEffortNames[i] == text) return static_cast<Effort>(i + 1);
  return std::string(text);
}

}  // namespace dovek_client::settings
