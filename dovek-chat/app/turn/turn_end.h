#pragma once

// A turn's end: the events still queued applied, the tail's last lines committed, the closing line,
// the prompts closed and the plan decision offered, and a failure the server reported shown, on the
// parts of the turn host that owns it.

#include <expected>
#include <optional>
#include <string>

#include "dovek-chat/app/app_fwd.h"

namespace dovek_chat::app::turn {

// How a turn ended, for its closing lines.
struct TurnEnd {
  bool cancelled = false;
  // A failure the server reported for the turn: shown in red.
  std::optional<std::string> server_error{};
  // Any other failure: handed back to the host loop.
  std::optional<std::string> other_error{};
  bool plan_mode = false;
};

class TurnHost;

class TurnEnding {
 public:
  explicit TurnEnding(TurnHost& turn) : turn_(turn) {}

  // Once per turn, after its last event was read. The error returned is a failure that the
  // transcript does not show.
  [[nodiscard]] std::expected<void, std::string> finalize(Terminal& terminal, const TurnEnd& end) const;

 private:
  TurnHost& turn_;
};

}  // namespace dovek_chat::app::turn
