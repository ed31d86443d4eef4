#pragma once

// One start-up tip per interactive start, rotating through a fixed list with a counter kept in
// startup-tip.json under the state root.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"

namespace dovek_config::paths {
class Paths;
}

namespace dovek_chat::program::startup_tips {

inline constexpr std::array<std::string_view, 6> kTips = {
    "Join the Velmora community to share tips and feedback: https://velmora.dev/community",
    "Type / to browse available commands.",
    "Use /model to change the model or reasoning effort.",
    "Use /resume to continue a previous conversation.",
    "Use /plan before starting complex implementation work.",
    "Use /mcp to inspect and manage connected tools.",
};

struct TipState {
  uint64_t cursor = 0;
};

// The tip for this start; never fails. A start that cannot use the state (no lock, unreadable
// folder) shows the first tip and leaves the state alone.
std::string next_tip(const dovek_config::paths::Paths& paths);

}  // namespace dovek_chat::program::startup_tips

DOVEK_DECLARE_CODEC(dovek_chat::program::startup_tips::TipState);
