#pragma once

// The parts of the interactive chat's resume loop that stand without the terminal interface: the
// hosting decision and the hint printed at the end that resumes the last session.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_env {
class Environment;
}

namespace velmora::cmd::chat::resume_loop {

// Why sessions stay in this terminal instead of the daemon, in the order they are tested.
enum class TerminalOnlyReason : uint8_t { NoDaemon, NoMemory, ComputerEval, FolderOutsideDaemonRoots };
// "--no-daemon", "--no-memory", "computer use is set up for this terminal",
// "this folder is outside the Dovek daemon's folders"
std::string_view reason_text(TerminalOnlyReason r);

struct HostingFlags {
  bool no_daemon = false;
  bool no_memory = false;
  bool computer_eval = false;
};

// None: the sessions may run on the daemon. `folder_served` answers whether the daemon may serve
// the working folder (its allowed roots resolve and the folder passes its check); it is asked
// only when the options allow the daemon.
std::optional<TerminalOnlyReason> decide_hosting(const HostingFlags& flags, const std::function<bool()>& folder_served);

// Whether standard output takes colour: NO_COLOR unset, TERM not "dumb", and a terminal (or
// CLICOLOR_FORCE set to something other than "0").
bool stdout_supports_colour(const dovek_env::Environment& env);

// "\nContinue this session with:\nvelmora --resume <id>\n\n", the id quoted for the shell and
// joined with "=" when it begins with "-"; dimmed with colour. Empty when the id cannot be quoted.
std::string resume_hint(std::string_view session_id, bool colour);

// Whether the session store still resolves a session id (the chat passes the store's prefix
// lookup; a store error counts as unknown).
using SessionKnown = std::function<bool(std::string_view session_id)>;

// Prints the hint when the store still knows the last session; nothing otherwise.
void print_resume_hint(const SessionKnown& known, const std::optional<std::string>& last_session, bool colour);

}  // namespace velmora::cmd::chat::resume_loop
