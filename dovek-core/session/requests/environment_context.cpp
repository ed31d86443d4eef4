/*
 * Renders the environment block by appending one indented line per element to a single string,
 * with escaped values and a fixed element order.
 */
#include "dovek-core/session/requests/environment_context.h"

#include "dovek-core/agent_message_text.h"

namespace dovek_core::session::environment_context {

namespace {

void element(std::string& out, std::string_view name, std::string_view value) {
  out += "  <";
  out += name;
  out += ">";
  // Only the value is escaped, so a name must already be a valid tag.
  out += dovek_core::agent_message::escape(value);
  out += "</";
  out += name;
  out += ">\n";
}

}  // namespace

std::string EnvironmentContext::render() const {
  std::string out = "<environment_context>\n";
  element(out, "cwd", cwd);
  element(out, "workspace_root", workspace_root);
  element(out, "is_git_repository", is_git_repository ? "true" : "false");
  element(out, "shell", shell);
  element(out, "current_date", current_date);
  // An absent time zone leaves out the line rather than writing an empty element.
  if (timezone) element(out, "timezone", *timezone);
  out += "</environment_context>";
  return out;
}

}  // namespace dovek_core::session::environment_context
