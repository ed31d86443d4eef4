#pragma once

// The offer to implement the plan a planning turn ended with: the accepted decision carried out
// from the idle loop (plan mode left, the context cleared when asked, the plan sent as a new turn).

#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/dispatch/host_context.h"
#include "dovek-chat/app/plan_decision/offer_keys.h"
#include "dovek-chat/app/plan_decision/submit_text.h"

namespace dovek_chat::app::plan_decision {

// Leaves plan mode, clears the context when asked, and hosts the turn that implements the plan.
[[nodiscard]] dovek_async::Async<dispatch::idle_dispatch::Outcome> implement_plan(
    std::string body, bool clear_context, dispatch::idle_dispatch::Context& ctx);

}  // namespace dovek_chat::app::plan_decision
