#pragma once

// The interactive start of the chat command: the terminal check, the token refresher, the
// terminal session, the sign-in gate, and the resume loop that shows one server session after
// another until the user leaves.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-chat/program/resume_loop.h"
#include "dovek-tui/terminal.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_async {
class Runtime;
}

namespace dovek_chat::program {

inline constexpr std::string_view kNotATty = "stdout is not a TTY; use 'velmora exec' for non-interactive use";
inline constexpr std::string_view kNoStableIdentity = "stored login has no stable account identity; sign in again";

// The account sign-in dialog drawn in the terminal session; `reason` says why it is shown.
using SignInDialog =
    std::function<dovek_async::Async<resume_loop::DialogOutcome>(std::string reason, dovek_tui::terminal::TuiSession&)>;

struct ChatOptions {
  const dovek_config::paths::Paths* paths = nullptr;
  std::shared_ptr<const dovek_config::Config> config;
  const dovek_env::Environment* env = nullptr;
  std::optional<velmora_program::ResumeOption> resume;
  // The coding agent of another maker that runs a new session; none: Velmora.
  std::optional<velmora_program::AgentChoice> agent;
  bool plan = false;
  bool yolo = false;
  bool computer_eval = false;
  bool no_daemon = false;
  bool no_memory = false;
  // The memory switches of the process: allowed (not --no-memory), recall and learning.
  dovek_runtime::memory_worker::MemorySettings memory{.allowed = true, .use = true, .generate = true};
  std::optional<std::string> plugin_organization;
  // The process's start, from which the totals of the chat's start-up phases count.
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::shared_ptr<dovek_async::Runtime> runtime;
  // A stand-in for the account sign-in dialog at start (test drivers); unset: the real dialog.
  SignInDialog sign_in_dialog;
  // Whether standard output is a terminal; isatty when unset.
  std::function<bool()> stdout_is_terminal;
  // The agent that runs the saved session `id` (Velmora for our own), which a requested agent
  // must match; it reads the whole transcript. Unset: not checked.
  using SessionAgent = std::function<std::expected<velmora_program::AgentChoice, velmora_program::CliError>(
      std::optional<velmora_program::AgentChoice> requested, const std::string& id)>;
  SessionAgent session_agent;
};

[[nodiscard]] std::expected<int, velmora_program::CliError> run_interactive(ChatOptions options);

}  // namespace dovek_chat::program
