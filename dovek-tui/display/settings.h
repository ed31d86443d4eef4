#pragma once

// A front end's copy of a session's settings: validated from the server's ThreadSettings, so every
// enumerated value in it is one the front end knows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_tui::display::settings {

using Effort = dovek_protocol::v1::Effort;

struct SessionSettings {
  std::string model;
  std::string provider;
  std::optional<Effort> effort;
  dovek_protocol::v1::Speed speed = dovek_protocol::v1::Speed::Standard;
  dovek_protocol::v1::SessionMode mode = dovek_protocol::v1::SessionMode::Default;
  dovek_protocol::v1::SessionProfile profile = dovek_protocol::v1::SessionProfile::Default;
  // Unspecified or Velmora: this program's own engine.
  dovek_protocol::v1::Backend backend = dovek_protocol::v1::Backend::Unspecified;
  std::optional<dovek_protocol::v1::Speed> last_effective_speed;
  std::optional<uint64_t> last_prompt_tokens;
  uint64_t revision = 0;
  std::optional<dovek_protocol::v1::Goal> goal;
  std::optional<dovek_protocol::v1::SessionUsage> usage;
  std::vector<int32_t> capabilities;
  std::string execution_policy;
  bool unattended = false;

  // None when the message holds a value the front end cannot represent.
  static std::optional<SessionSettings> from_wire(const dovek_protocol::v1::ThreadSettings& wire);

  // The model alone for the product's own provider "velmora", else "provider/model".
  std::string display_model() const;
  // Provider, then model.
  std::pair<std::string, std::string> selection() const;
};

// The effort named exactly by `text`, or the refused text.
std::variant<Effort, std::string> parse_effort(std::string_view text);

}  // namespace dovek_tui::display::settings
