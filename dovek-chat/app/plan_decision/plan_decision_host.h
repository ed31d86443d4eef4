#pragma once

// The offer to implement the plan a planning turn ended with: the accepted decision carried out
// from the idle loop (plan mode left, the context cleared when asked, the plan sent as a new turn).

#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/commands/command.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/plan_decision/offer_keys.h"
#include "dovek-chat/app/plan_decision/submit_text.h"

namespace dovek_chat::app::plan_decision {

// Leaves plan mode, clears the context when asked, and hosts the turn that implements the plan.
[[nodiscard]] dovek_async::Async<commands::Outcome> implement_plan(std::string body, bool clear_context,
                                                                   commands::Context& ctx);

}  // namespace dovek_chat::app::plan_decision
