#pragma once

// What the App itself does for the hosts that run a turn: a key routed as the idle loop routes it
// (the open dialog, picker or prompt takes it), and the steps after a turn's end: its steering input
// given back and a follow-up suggestion asked for; and the interface around the turn, whose parts
// the turn's keys and its end change.

#include <optional>
#include <string>

#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/dialogs/dialog.h"
#include "dovek-tui/custom_terminal/input.h"

namespace dovek_chat::session {
class ServerSession;
}

namespace dovek_chat::app {
struct IdleOutcome;
class BackgroundWork;
}  // namespace dovek_chat::app
namespace dovek_chat::app::composer {
class InputArea;
}
namespace dovek_chat::app::dialogs {
class Overlays;
}
namespace dovek_chat::app::drawing {
class ConversationView;
class Screen;
class FooterHints;
}  // namespace dovek_chat::app::drawing
namespace dovek_chat::app::status_line {
class SessionStatus;
}
namespace dovek_chat::app::side {
class ConversationSwitch;
}
namespace dovek_chat::app::voice_call {
class Voice;
}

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
  virtual void finish_steering_input(bool drop, bool pause) = 0;
  virtual void suggest_after_turn(dovek_chat::session::ServerSession& session,
                                  const std::string& submitted_message_id) = 0;

 protected:
  TurnSteps() = default;
  TurnSteps(const TurnSteps&) = default;
  TurnSteps& operator=(const TurnSteps&) = default;
  ~TurnSteps() = default;
};

// The interface around the turn: the App, each part owning its state.
class Surroundings : public IdleKeys, public TurnSteps {
 public:
  virtual composer::InputArea& input_area() = 0;
  virtual dialogs::Overlays& overlays() = 0;
  virtual drawing::ConversationView& conversation() = 0;
  virtual status_line::SessionStatus& status() = 0;
  virtual side::ConversationSwitch& switching() = 0;
  virtual drawing::Screen& screen() = 0;
  virtual drawing::FooterHints& hints() = 0;
  virtual voice_call::Voice& voice() = 0;
  virtual BackgroundWork& background() = 0;

 protected:
  Surroundings() = default;
  Surroundings(const Surroundings&) = default;
  Surroundings& operator=(const Surroundings&) = default;
  ~Surroundings() = default;
};

}  // namespace dovek_chat::app::turn
