#pragma once

// Setting up a side conversation that the server opened from a copy of a main session: the
// account and the model it runs with. The effort rule of the two catalog models lives here too;
// the session's own setters apply the same rule.

#include <optional>
#include <string>
#include <string_view>

#include "config/model_options.h"

namespace dovek_core::session {
class ChatSession;
}  // namespace dovek_core::session

namespace dovek_core::session::side_setup {

// The effort a catalog model always runs with: none for "chat-model-fast", low for
// "chat-model-smart"; no forcing for any other model.
std::optional<dovek_config::model_options::ReasoningEffort> forced_effort(std::string_view model);

// The account of the credential the side conversation was opened with, replacing any other.
void set_account_id(ChatSession& session, std::optional<std::string> account_id);

// Runs the side conversation on `model`: the limits resolved for the previous model are
// cleared, to be resolved again for this one; a catalog model forces its effort, any other
// keeps the current effort. A side conversation has no transcript, so nothing is written.
void set_model(ChatSession& session, std::string_view model);

}  // namespace dovek_core::session::side_setup
