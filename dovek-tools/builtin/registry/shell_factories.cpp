#include "dovek-tools/builtin/registry/shell_factories.h"

#include "formats/record.h"

namespace dovek_tools::registry::shell_factories {

namespace {

using dovek_session_store::shell_command::ShellCommand;

struct ShellToolOutput {
  std::optional<ShellCommand> shell_command;
  std::string content;
  uint8_t ui_hidden_suffix_lines = 0;
};

constexpr auto describe(dovek_formats::tag_t<ShellToolOutput>) {
  using namespace dovek_formats;
  using S = ShellToolOutput;
  return record<S>("ShellToolOutput", opt("shell_command", &S::shell_command, kWriteNull), req("content", &S::content),
                   req("ui_hidden_suffix_lines", &S::ui_hidden_suffix_lines));
}

}  // namespace

dovek_execution_contracts::outcome::ToolOutcome outcome_from_shell_output(std::string_view text) {
  using dovek_execution_contracts::outcome::ToolOutcome;
  auto r = dovek_formats::from_json<ShellToolOutput>(text);
  if (!r) return ToolOutcome::error("internal: failed to decode structured shell output: " + r.error().to_string());
  ToolOutcome o = ToolOutcome::ok(std::move(r->content));
  o.shell_command = std::move(r->shell_command);
  o.ui_hidden_suffix_lines = r->ui_hidden_suffix_lines;
  return o;
}

}  // namespace dovek_tools::registry::shell_factories
