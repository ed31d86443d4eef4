#pragma once

// What the App itself does for the hosts that run a turn: a key routed as the idle loop routes it
// (the open dialog, picker or prompt takes it) and a follow-up suggestion asked for after a turn's
// end; and the interface state around the turn, which the turn reads and changes by sending events.

#include <optional>
#include <string>

#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/dialogs/dialog.h"
#include "dovek-chat/app/ui/events.h"
#include "dovek-tui/custom_terminal/input.h"

namespace dovek_chat::session {
class ServerSession;
}

namespace dovek_chat::app {
struct IdleOutcome;
}  // namespace dovek_chat::app

namespace dovek_chat::app::turn {

class IdleKeys {
 public:
  virtual IdleOutcome handle_idle_terminal_event(const dovek_tui::custom_terminal::input::Event& event) = 0;
  // The same routing, for a loop that acts only on what an open dialog chose.
  virtual std::optional<dialogs::DialogAction> dialog_choice(const dovek_tui::custom_terminal::input::Event& event) = 0;

 protected:
  IdleKeys() = default;
  IdleKeys(const IdleKeys&) = default;
  IdleKeys& operator=(const IdleKeys&) = default;
  ~IdleKeys() = default;
};

class TurnSteps {
 public:
  virtual void suggest_after_turn(dovek_chat::session::ServerSession& session,
                                  const std::string& submitted_message_id) = 0;

 protected:
  TurnSteps() = default;
  TurnSteps(const TurnSteps&) = default;
  TurnSteps& operator=(const TurnSteps&) = default;
  ~TurnSteps() = default;
};

// The interface around the turn: the App, whose state the turn reads and changes by events.
class Surroundings : public IdleKeys, public TurnSteps, public ui::Sender {
 public:
  virtual const ui::InterfaceState& state() const = 0;

 protected:
  Surroundings() = default;
  Surroundings(const Surroundings&) = default;
  Surroundings& operator=(const Surroundings&) = default;
  ~Surroundings() = default;
};

}  // namespace dovek_chat::app::turn
