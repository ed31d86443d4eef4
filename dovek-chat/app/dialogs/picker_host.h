#pragma once

// The App's events while a full-screen view is open over it: those that only add to what the
// interface shows are kept for after the view, prompts are answered at once (they cannot be
// shown), and the rest is dropped. The kept ones are sent again into the App's channel afterwards.

#include <string>
#include <vector>

#include "dovek-chat/app/event.h"
#include "dovek-tui/custom_terminal/input.h"

namespace dovek_chat::app::dialogs::picker_host {

using Deferred = std::vector<event::AppEvent>;

// What happens to one event: kept in `deferred`, answered, or dropped.
enum class Fate : uint8_t { Kept, Answered, Dropped };
Fate handle_idle_event(event::AppEvent event, Deferred& deferred);

// Sends the kept events again, in arrival order, and empties the list.
void replay_background_events(const event::AppEventSender& events, Deferred& deferred);

// What a key in a full-screen picker asks for.
namespace step {
struct Continue {};
struct Cancel {};
struct Select {
  std::string id;
};
}  // namespace step
using PickerStep = std::variant<step::Continue, step::Cancel, step::Select>;

// A picker shown on the alternate screen.
class AltScreenPicker {
 public:
  virtual ~AltScreenPicker() = default;
  virtual PickerStep handle_key(const dovek_tui::custom_terminal::input::Key& key) = 0;
};

}  // namespace dovek_chat::app::dialogs::picker_host
