#pragma once

// The interactive chat's resume loop: from the moment its terminal session exists until the
// program returns to the shell. It decides where the sessions run, runs the interface's session
// loop again for every session the user switches to (checking its settings and the sign-in on
// the way), restores the terminal and prints how to continue the last session.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-chat/app/changelog/changelog.h"
#include "dovek-chat/program/host.h"
#include "dovek-chat/session/loop_result.h"
#include "dovek-runtime/memory_worker.h"
#include "velmora-program/error.h"

namespace dovek_env {
class Environment;
}
namespace dovek_async {
class Runtime;
}
namespace dovek_tui::terminal {
class TuiSession;
}
namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_auth::refresh {
class AuthRefresher;
}
namespace dovek_auth::error {
class AuthError;
}
namespace dovek_chat::app::sign_in {
class AccountAuthDriver;
}
namespace dovek_memory::runtime {
class MemoryRuntime;
}
namespace dovek_chat::program::terminal_credentials {
class UiLink;
}

namespace dovek_chat::program::resume_loop {

using host::TerminalOnlyReason;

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

// Whether the session store still resolves a session id (a store error counts as unknown).
using SessionKnown = std::function<bool(std::string_view session_id)>;

// Prints the hint when the store still knows the last session; nothing otherwise.
void print_resume_hint(const SessionKnown& known, const std::optional<std::string>& last_session, bool colour);

// The session the interface last showed; the interface keeps it up to date, on the loop that
// reads it at the end.
struct LastSession {
  std::optional<std::string> id;
};

// What the loop remembers across sessions; a switch drops everything from the first entry that
// the opened session already holds.
struct Remembered {
  struct Named {
    std::string id;
    std::string name;
  };
  std::vector<Named> named;
  std::vector<std::string> ids;      // parallel to records
  std::vector<std::string> records;  // parallel to ids

  void cut_before_any_of(const std::vector<std::string>& opened_ids);
};

struct StartupNotices {
  std::string tip;
  std::optional<app::changelog::WhatsNew> whats_new;
};

// One pass of the interface's session loop.
struct Pass {
  std::optional<host::SessionView> session;
  // The first pass, with no session chosen in advance.
  bool first_without_session = false;
  // The run's first pass, whether or not a session was chosen in advance.
  bool first = false;
  const StartupNotices& notices;
  Remembered& remembered;
  dovek_tui::terminal::TuiSession& terminal;
  std::shared_ptr<host::ChatHost> host;
  std::shared_ptr<LastSession> last_session;
};
using SessionLoop = std::function<dovek_async::Async<dovek_chat::session::LoopOutcome>(Pass& pass)>;

// The account sign-in dialog's end.
struct SignedIn {
  std::optional<std::string> account;
};
struct DialogClosed {};
using DialogOutcome = std::variant<SignedIn, DialogClosed, velmora_program::CliError>;

struct SignInCheck {
  // Refreshes the stored login when due: the refreshed login's account, or the refresh's error.
  std::function<dovek_async::Async<std::expected<std::optional<std::string>, std::string>>()> refresh;
  // The account the chat's credential provider reports.
  std::function<std::optional<std::string>()> provider_account;
  // The account sign-in dialog on the chat's terminal; a check without one ends the chat when it
  // needs it (account_sign_in_check gives one with its driver).
  std::function<dovek_async::Async<DialogOutcome>(dovek_tui::terminal::TuiSession&)> dialog;
};

// The account sign-in dialog with `driver` on the chat's terminal, its mode following `error`;
// after a sign-in the terminal is made ready for the next session.
[[nodiscard]] dovek_async::Async<DialogOutcome> account_dialog(std::shared_ptr<app::sign_in::AccountAuthDriver> driver,
                                                               dovek_tui::terminal::TuiSession& terminal,
                                                               dovek_auth::error::AuthError error);

// The check over the account's refresher and the chat's credential provider, signing in with the
// interface's dialog and `driver`: its mode follows the refresh's failure.
SignInCheck account_sign_in_check(std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher,
                                  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> provider,
                                  std::shared_ptr<app::sign_in::AccountAuthDriver> driver);

struct Options {
  bool no_daemon = false;
  bool no_memory = false;
  bool computer_eval = false;
  bool skip_approvals = false;
  dovek_runtime::memory_worker::MemorySettings memory;
};

struct Inputs {
  explicit Inputs(dovek_config::paths::Paths p) : paths(std::move(p)) {}

  dovek_config::paths::Paths paths;
  std::shared_ptr<const dovek_config::Config> config;  // required
  const dovek_env::Environment* env = nullptr;
  Options options;
  std::unique_ptr<dovek_tui::terminal::TuiSession> terminal;
  std::optional<host::SessionView> first_session;
  SessionLoop session_loop;
  SignInCheck sign_in;
  // What the memory worker and the sign-in check ask for the account's credential.
  // The chat's memory runtime, which its own server's sessions share; none with --no-memory.
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> memory_runtime;
  // The worker over that runtime; none with it.
  std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> memory_worker;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  // The working folder; std::filesystem::current_path when unset.
  std::function<std::expected<std::filesystem::path, std::string>()> current_dir;
  // The store's prefix lookup when unset.
  SessionKnown session_known;
  std::shared_ptr<LastSession> last_session = std::make_shared<LastSession>();
  // Whether the hint may be dimmed; stdout_supports_colour when unset.
  std::optional<bool> colour;
  // Receives the host record once made (the chat's interface shares it).
  std::function<void(const std::shared_ptr<host::ChatHost>&)> on_host;
  // Where the terminal's own server runs its sessions' turns; none: its turns are refused.
  dovek_async::Runtime* runtime = nullptr;
  std::optional<std::string> plugin_organization;
  // The terminal credentials' interface link and the sign-in driver, handed to the host.
  std::shared_ptr<terminal_credentials::UiLink> ui_link;
  std::shared_ptr<app::sign_in::AccountAuthDriver> auth_driver;
};

// `blocking` runs the start's and the end's file work.
[[nodiscard]] dovek_async::Async<std::expected<void, velmora_program::CliError>> run(Inputs in,
                                                                                     dovek_async::Executor blocking);

}  // namespace dovek_chat::program::resume_loop
