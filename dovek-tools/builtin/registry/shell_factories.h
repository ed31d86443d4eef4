#pragma once

// Shaping the shell tools' structured result into an outcome.

#include <string>

#include "execution-contracts/outcome.h"

namespace dovek_tools::registry::shell_factories {

// Reads {"content", "ui_hidden_suffix_lines", "shell_command"}; an error outcome
// "internal: failed to decode structured shell output: ..." when the text is not that record.
dovek_execution_contracts::outcome::ToolOutcome outcome_from_shell_output(std::string_view text);

}  // namespace dovek_tools::registry::shell_factories
