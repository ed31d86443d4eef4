#pragma once

// The system message sent with every request: the base prompt of the session's purpose, the
// presentation section of its front end and, in plan mode, the plan-mode section.

#include <string>
#include <string_view>

namespace dovek_core::session {

std::string composed_system_prompt(std::string_view base, bool graphical_client, bool plan_mode);

}  // namespace dovek_core::session
