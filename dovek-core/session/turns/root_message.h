#pragma once

// Texts the engine writes for inputs that are not the user's own words: a root message from
// another session, and a skill the user invoked.

#include <string>

#include "session-store/root_agents/mailbox.h"
#include "session-store/skills.h"

namespace dovek_core::session {

// The input block of a turn that a delivered root message starts; the body appears only as a
// JSON string literal.
std::string root_message_input(const dovek_session_store::root_agents::mailbox::RootMessageTurn& turn);

// <skill>\n<name>..</name>\n<path>..</path>\n{body}\n</skill>, with "&", "<", ">" of the name and
// path as entities.
std::string render_skill_context(const dovek_session_store::skills::SkillContext& skill);

}  // namespace dovek_core::session
