#pragma once

// The message that makes the model implement an accepted plan.

#include <string>
#include <string_view>

namespace dovek_chat::app::plan_decision {

// With `clear_context` the plan goes to a fresh context and the message says so.
std::string implement_submit_text(bool clear_context, std::string_view body);

}  // namespace dovek_chat::app::plan_decision
