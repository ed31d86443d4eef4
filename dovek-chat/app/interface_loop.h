#pragma once

// The interface as a host that keeps the screen live while its work runs beside it sees it: a
// frame drawn, the App events that arrive meanwhile taken and applied as the idle loop applies
// them, where the work sends its own, and the executor the work runs on.

#include <variant>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/event.h"

namespace dovek_chat::app {

// A change of the interface's state that a host asks for, which the App applies at once.
namespace change {
// Another account's session took the shown one's place: the old one's queue, steering input,
// earlier messages, edit anchor, agents and side conversation go with it.
struct AccountSession {};
// A model of another provider moved the chat to a new session: its side conversation, counters,
// earlier messages, edit anchor and pager replacements start over.
struct ProviderSession {};
// The server cleared the conversation into a new session: its side conversation, counters and
// earlier messages start over.
struct ClearedSession {};
// The local credential was removed: the background work reported under it is no longer shown.
struct SignedOut {};
// The working indicator's clock stands still (the row is still drawn), or runs again.
struct IndicatorClockPaused {
  bool paused = true;
};
}  // namespace change
using InterfaceChange = std::variant<change::AccountSession, change::ProviderSession, change::ClearedSession,
                                     change::IndicatorClockPaused, change::SignedOut>;

class InterfaceLoop {
 public:
  [[nodiscard]] virtual IoResult draw(Terminal& terminal) = 0;
  [[nodiscard]] virtual IoResult handle_idle_app_event(event::AppEvent event, Terminal& terminal) = 0;
  // Applied as the turn loop applies them, for a host opened during a turn.
  [[nodiscard]] virtual IoResult handle_turn_app_event(event::AppEvent event, Terminal& terminal) = 0;
  virtual event::AppEventReceiver& app_events() = 0;
  virtual event::AppEventSender app_event_sender() const = 0;
  virtual dovek_async::Executor executor() const = 0;
  virtual void apply(InterfaceChange what) = 0;

 protected:
  InterfaceLoop() = default;
  InterfaceLoop(const InterfaceLoop&) = default;
  InterfaceLoop& operator=(const InterfaceLoop&) = default;
  ~InterfaceLoop() = default;
};

}  // namespace dovek_chat::app
