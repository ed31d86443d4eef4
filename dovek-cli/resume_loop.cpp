/*
 * Decides whether chat sessions must stay in this terminal, and builds the closing hint that
 * resumes the last one. The decision draws only on flags and a callback handed in, and the hint
 * stays a plain string until the printing step writes it, so each part can be tested without a
 * daemon.
 */
#include "dovek-cli/resume_loop.h"

#include <unistd.h>

#include <cstdio>

#include "env/environment.h"
#include "text/text.h"

namespace velmora::cmd::chat::resume_loop {

std::string_view reason_text(TerminalOnlyReason r) {
  switch (r) {
    case TerminalOnlyReason::NoDaemon:
      return "--no-daemon";
    case TerminalOnlyReason::NoMemory:
      return "--no-memory";
    case TerminalOnlyReason::ComputerEval:
      return "computer use is set up for this terminal";
    case TerminalOnlyReason::FolderOutsideDaemonRoots:
      return "this folder is outside the Dovek daemon's folders";
  }
  // Reached only by a value outside the enumerators, as each case returns.
  return "";
}

std::optional<TerminalOnlyReason> decide_hosting(const HostingFlags& flags,
                                                 const std::function<bool()>& folder_served) {
  if (flags.no_daemon) return TerminalOnlyReason::NoDaemon;
  if (flags.no_memory) return TerminalOnlyReason::NoMemory;
  if (flags.computer_eval) return TerminalOnlyReason::ComputerEval;
  // An empty callback counts as a folder that is not served; testing it first avoids the exception
  // that calling an empty std::function throws.
  if (!folder_served || !folder_served()) return TerminalOnlyReason::FolderOutsideDaemonRoots;
  return std::nullopt;
}

bool stdout_supports_colour(const dovek_env::Environment& env) {
  // Presence alone counts, so an empty NO_COLOR also turns colour off, even against
  // CLICOLOR_FORCE.
  if (env.get("NO_COLOR").has_value()) return false;
  // A value of "0" does not turn colour off; it only leaves the answer to the checks below.
  if (auto force = env.get("CLICOLOR_FORCE"); force && *force != "0") return true;
  if (auto term = env.get("TERM"); term && *term == "dumb") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string resume_hint(std::string_view session_id, bool colour) {
  auto quoted = dovek_text::shell_quote(session_id);
  if (!quoted) return "";
  // The test looks at the raw id, because a quoted one could begin with a quote mark. Without "=",
  // an id such as -abc could be read as an option of its own.
  std::string command = session_id.starts_with('-') ? "velmora --resume=" + *quoted : "velmora --resume " + *quoted;
  std::string text = "Continue this session with:";
  if (colour) {
    text = "\x1b[2m" + text + "\x1b[0m";
    command = "\x1b[2m" + command + "\x1b[0m";
  }
  return "\n" + text + "\n" + command + "\n\n";
}

void print_resume_hint(const SessionKnown& known, const std::optional<std::string>& last_session, bool colour) {
  if (!last_session || !known || !known(*last_session)) return;
  std::string hint = resume_hint(*last_session, colour);
  std::fwrite(hint.data(), 1, hint.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velmora::cmd::chat::resume_loop
