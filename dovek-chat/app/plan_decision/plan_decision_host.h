#pragma once

// The offer to implement the plan a planning turn ended with: its keys while it is open, and the
// accepted decision carried out from the idle loop (plan mode left, the context cleared when asked,
// the plan sent as a new turn).

#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/idle_dispatch.h"
#include "dovek-chat/app/plan_decision/submit_text.h"

namespace dovek_chat::app::plan_decision {

inline constexpr std::string_view kReviseStart = "Revise the plan with these changes:\n";

// A key for the open offer: a decision to implement goes to the back of the input's queue, a
// revision starts the composer's text.
void handle_key(Overlays& overlays, InputArea& input, const dovek_tui::custom_terminal::input::Key& key);

// Leaves plan mode, clears the context when asked, and hosts the turn that implements the plan.
[[nodiscard]] dovek_async::Async<idle_dispatch::Outcome> implement_plan(std::string body, bool clear_context,
                                                                        idle_dispatch::Context& ctx);

}  // namespace dovek_chat::app::plan_decision
