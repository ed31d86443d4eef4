/*
 * Joins the system message from fixed sections in a fixed order: the base prompt, one of two
 * presentation sections and, last, the plan-mode section when it is active.
 */
#include "dovek-core/session/requests/system_prompt.h"

namespace dovek_core::session {

namespace {

constexpr std::string_view kTerminalPresentation =
    "# Presentation\n\nYour answers are shown in a terminal. Keep formatting light: short paragraphs, simple lists "
    "and fenced code blocks; no tables or images.";
constexpr std::string_view kGraphicalPresentation =
    "# Presentation\n\nYour answers are shown in a graphical chat window that renders Markdown, including tables, "
    "links and fenced code blocks.";
constexpr std::string_view kPlanMode =
    "# Plan mode\n\nPlan mode is active. Do not change the workspace or run commands that change it. Explore with "
    "read-only tools, then propose a plan with propose_plan for the user to accept.";

}  // namespace

// Each section brings its blank line in front of it, so the result has no trailing newline: "BASE"
// for a terminal without plan mode gives "BASE", an empty line and the terminal section.
std::string composed_system_prompt(std::string_view base, bool graphical_client, bool plan_mode) {
  std::string out(base);
  out += "\n\n";
  out += graphical_client ? kGraphicalPresentation : kTerminalPresentation;
  if (plan_mode) {
    out += "\n\n";
    out += kPlanMode;
  }
  return out;
}

}  // namespace dovek_core::session
