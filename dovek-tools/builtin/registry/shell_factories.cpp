#include "dovek-tools/builtin/registry/shell_factories.h"

#include "dovek-tools/workspace/shell/output.h"

namespace dovek_tools::registry::shell_factories {

dovek_execution_contracts::outcome::ToolOutcome outcome_from_shell_output(std::string_view text) {
  using dovek_execution_contracts::outcome::ToolOutcome;
  auto r = dovek_tools::shell::read_shell_tool_output(text);
  if (!r) return ToolOutcome::error("internal: failed to decode structured shell output: " + r.error().to_string());
  ToolOutcome o = ToolOutcome::ok(std::move(r->content));
  o.shell_command = std::move(r->shell_command);
  o.ui_hidden_suffix_lines = r->ui_hidden_suffix_lines;
  return o;
}

}  // namespace dovek_tools::registry::shell_factories
