/*
 * Carries an interactive chat from its start checks back to the shell, one pass of the injected
 * session loop after another. The run coroutine sends the folder and hosting work to the blocking
 * executor, fills a shared host record and hands control to passes, which turns an outcome into an
 * end or a switch. A switch resets the terminal, trims the remembered entries and checks the
 * sign-in before another pass begins. Once passes returns, success and failure take the same way
 * out: server shutdown, terminal release, then the resume hint.
 */
#include "dovek-chat/program/resume_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "async/task.h"
#include "config/config.h"
#include "daemon-link/link.h"
#include "daemon-link/paths.h"
#include "dovek-app-server/workspace/allowed_roots.h"
#include "dovek-auth/error.h"
#include "dovek-auth/refresh.h"
#include "dovek-chat/program/account_auth_startup.h"
#include "dovek-chat/program/startup_tips.h"
#include "dovek-protocol/v1/backend.h"
#include "dovek-runtime/credentials.h"
#include "dovek-tui/display/settings.h"
#include "dovek-tui/terminal.h"
#include "env/environment.h"
#include "log/log.h"
#include "session-store/index.h"
#include "text/text.h"
#include "velmora-program/standard_output.h"

namespace dovek_chat::program::resume_loop {

namespace ss = dovek_chat::session;

// The first match is the reason reported, so with all three flags set the answer is NoDaemon. The
// folder question comes last because answering it means resolving the configured roots, which a
// flag makes needless.
std::optional<TerminalOnlyReason> decide_hosting(const HostingFlags& flags,
                                                 const std::function<bool()>& folder_served) {
  using K = TerminalOnlyReason::Kind;
  if (flags.no_daemon) return TerminalOnlyReason::of(K::NoDaemon);
  if (flags.no_memory) return TerminalOnlyReason::of(K::NoMemory);
  if (flags.computer_eval) return TerminalOnlyReason::of(K::ComputerUse);
  // A missing callback counts as a folder the daemon may not serve. It has to be tested before the
  // call, since calling an empty std::function throws.
  if (!folder_served || !folder_served()) return TerminalOnlyReason::of(K::FolderOutside);
  return std::nullopt;
}

bool stdout_supports_colour(const dovek_env::Environment& env) {
  // Presence decides, not the value: NO_COLOR set to an empty string still turns colour off, and
  // it beats CLICOLOR_FORCE by being tested first.
  if (env.get("NO_COLOR").has_value()) return false;
  // A forced value skips both the TERM and the terminal test, so CLICOLOR_FORCE=1 with TERM=dumb
  // gives colour. The value 0 forces nothing and falls through to them.
  if (auto force = env.get("CLICOLOR_FORCE"); force && *force != "0") return true;
  if (auto term = env.get("TERM"); term && *term == "dumb") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string resume_hint(std::string_view session_id, bool colour) {
  auto quoted = dovek_text::shell_quote(session_id);
  if (!quoted) return "";
  // After a space, -abc could be taken for another option, hence --resume=-abc. The raw id is
  // tested because quoting may put an apostrophe in front of the dash: -a b becomes '-a b'.
  std::string command = session_id.starts_with('-') ? "velmora --resume=" + *quoted : "velmora --resume " + *quoted;
  std::string text = "Continue this session with:";
  if (colour) {
    text = "\x1b[2m" + text + "\x1b[0m";
    command = "\x1b[2m" + command + "\x1b[0m";
  }
  return "\n" + text + "\n" + command + "\n\n";
}

void print_resume_hint(const SessionKnown& known, const std::optional<std::string>& last_session, bool colour) {
  // An unset lookup prints nothing, just like an absent id. Both are ruled out before the id is
  // dereferenced and the lookup called.
  if (!last_session || !known || !known(*last_session)) return;
  std::string hint = resume_hint(*last_session, colour);
  velmora_program::standard_output::put(stdout, hint);
  velmora_program::standard_output::flush(stdout);
}

// The named list and the id list are cut independently, each at its own first match, and the order
// of opened_ids has no influence. With ids x, b, y and an opened session holding y and b, the
// first match is b at index 1, so x and its record remain.
void Remembered::cut_before_any_of(const std::vector<std::string>& opened_ids) {
  auto held = [&](const std::string& id) {
    return std::find(opened_ids.begin(), opened_ids.end(), id) != opened_ids.end();
  };
  auto first_named = std::find_if(named.begin(), named.end(), [&](const Named& n) { return held(n.id); });
  named.erase(first_named, named.end());
  auto first_id = std::find_if(ids.begin(), ids.end(), held);
  size_t keep = static_cast<size_t>(first_id - ids.begin());
  ids.resize(keep);
  // The guard keeps a records list shorter than ids from being padded with empty strings. With no
  // match, keep is the full id count and nothing paired with an id is lost.
  if (records.size() > keep) records.resize(keep);
}

namespace {

using Result = std::expected<void, velmora_program::CliError>;

// Compares the optionals themselves, so an absent account differs from a present one.
bool account_matches(const std::optional<std::string>& refreshed, const std::optional<std::string>& provider) {
  return refreshed == provider;
}

// The provider the opened session's settings leave to the configuration, and the sign-in it
// needs. Empty: go on with the switch; a value: the chat ends with it.
[[nodiscard]] dovek_async::Async<std::optional<Result>> check_sign_in(
    const dovek_tui::display::settings::SessionSettings& settings, const dovek_config::Config& config,
    const SignInCheck& check, dovek_tui::terminal::TuiSession& terminal) {
  // External agents sign in on their own; native sessions take their provider from the
  // configuration.
  if (dovek_protocol::v1::external_agent(settings.backend)) co_return std::nullopt;
  // A provider name the configuration cannot resolve ends the chat here with the configuration's
  // own error, before any refresh is tried.
  auto provider = config.resolve_model_provider(settings.provider);
  if (!provider) co_return Result(std::unexpected(velmora_program::CliError(provider.error().to_string())));
  if (provider->kind != dovek_config::ModelProviderKind::Velmora) co_return std::nullopt;

  // Starts as true so that a check without a refresh callback goes to the dialog instead of
  // passing unchecked.
  bool need_dialog = true;
  if (check.refresh) {
    auto refreshed = co_await check.refresh();
    auto provider_account = check.provider_account ? check.provider_account() : std::nullopt;
    // The outer test is for a failed refresh; the inner optional may still be empty after a
    // successful one, and is then compared like any other account.
    need_dialog = !refreshed || !account_matches(*refreshed, provider_account);
  }
  if (!need_dialog) co_return std::nullopt;
  if (!check.dialog)
    co_return Result(std::unexpected(
        velmora_program::CliError("internal error: the chat was started without its account sign-in dialog")));
  DialogOutcome outcome = co_await check.dialog(terminal);
  if (auto* signed_in = std::get_if<SignedIn>(&outcome)) {
    if (!signed_in->account)
      co_return Result(std::unexpected(velmora_program::CliError("The sign-in dialog ended without a usable account")));
    co_return std::nullopt;
  }
  // Closing the dialog ends the chat without an error: the value returned is a success, which
  // differs from the empty optional that lets the switch go on.
  if (std::holds_alternative<DialogClosed>(outcome)) co_return Result{};
  co_return Result(std::unexpected(std::get<velmora_program::CliError>(std::move(outcome))));
}

// The passes of the session loop until one ends the chat.
[[nodiscard]] dovek_async::Async<Result> passes(Inputs& in, const std::shared_ptr<host::ChatHost>& host,
                                                const StartupNotices& notices) {
  // Lives outside the loop because the passes share it by reference; entries from one session stay
  // available to the next until a switch cuts them.
  Remembered remembered;
  std::optional<host::SessionView> current = std::move(in.first_session);
  bool first = true;
  while (true) {
    // The pass lives in this coroutine's frame until the session loop has been awaited, so its
    // references to the notices, the remembered entries and the terminal stay valid. The session
    // is copied, and current is replaced after a switch.
    Pass pass{.session = current,
              .first_without_session = first && !current,
              .first = first,
              .notices = notices,
              .remembered = remembered,
              .terminal = *in.terminal,
              .host = host,
              .last_session = in.last_session};
    first = false;
    ss::LoopOutcome outcome = co_await in.session_loop(pass);
    if (auto* finished = std::get_if<ss::Finished>(&outcome)) {
      if (finished->result) co_return Result{};
      co_return Result(std::unexpected(velmora_program::CliError(finished->result.error().message)));
    }
    if (std::holds_alternative<ss::Quit>(outcome)) co_return Result{};
    auto& swap = std::get<ss::Swap>(outcome);
    // Comes before the test for an opened session, so a failed switch also leaves a wiped screen
    // behind before the terminal is released.
    if (auto reset = in.terminal->reset_for_session_swap(); !reset)
      co_return Result(std::unexpected(velmora_program::CliError(reset.error().message())));
    if (!swap.opened)
      co_return Result(std::unexpected(velmora_program::CliError("The Dovek server did not open the resumed session")));
    // This cut and the settings conversion read from the opened session, so both must come before
    // it is moved into the view below.
    remembered.cut_before_any_of(swap.opened->ids);
    auto settings = swap.opened->settings
                        ? dovek_tui::display::settings::SessionSettings::from_wire(*swap.opened->settings)
                        : std::nullopt;
    current = host::SessionView::from_opened(std::move(*swap.opened));
    if (!settings)
      co_return Result(std::unexpected(velmora_program::CliError("The opened session did not report its settings")));
    // A returned value ends the chat even when it holds success, as after a closed dialog.
    auto ended = co_await check_sign_in(*settings, *in.config, in.sign_in, *in.terminal);
    if (ended) co_return std::move(*ended);
  }
}

std::optional<TerminalOnlyReason> hosting_for(const Inputs& in, const std::filesystem::path& cwd) {
  HostingFlags flags{in.options.no_daemon, in.options.no_memory, in.options.computer_eval};
  // Roots that do not resolve and a folder that fails its check give the same answer, false, and
  // so the same reason, FolderOutside.
  auto reason = decide_hosting(flags, [&] {
    auto roots = dovek_app_server::workspace::allowed_roots(*in.config, in.paths, *in.env);
    return roots && dovek_app_server::workspace::thread_cwd(*roots, cwd, *in.env).has_value();
  });
  // The marker goes only when the daemon may serve this chat; a terminal-only run leaves a stopped
  // daemon's marker in place.
  if (!reason) {
    auto daemon = dovek_daemon_link::DaemonPaths::create(in.paths.root());
    dovek_daemon_link::clear_stop_marker(daemon.stop_marker);
  }
  return reason;
}

}  // namespace

dovek_async::Async<DialogOutcome> account_dialog(std::shared_ptr<app::sign_in::AccountAuthDriver> driver,
                                                 dovek_tui::terminal::TuiSession& terminal,
                                                 dovek_auth::AuthError error) {
  auto op = account_auth_startup::run_sign_in_dialog(std::move(driver), terminal, std::move(error));
  auto answer = co_await std::move(op);
  if (!answer) co_return DialogOutcome(velmora_program::CliError(answer.error().message()));
  if (!*answer) co_return DialogOutcome(DialogClosed{});
  // Needed after a sign-in alone, since another session pass follows on this terminal; a closed
  // dialog or an error ends the chat instead.
  if (auto reset = terminal.reset_for_session_swap(); !reset)
    co_return DialogOutcome(velmora_program::CliError(reset.error().message()));
  co_return DialogOutcome(SignedIn{(*answer)->account_id});
}

SignInCheck account_sign_in_check(std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher,
                                  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> provider,
                                  std::shared_ptr<app::sign_in::AccountAuthDriver> driver) {
  // The last refresh's failure, which chooses the dialog's mode; another account than the
  // provider's is no failure of the refresh.
  // Both the refresh and the dialog are tasks of the interface's loop.
  struct Failure {
    std::optional<dovek_auth::AuthError> error;
  };
  // Shared by the refresh and dialog closures, so copies of the returned check still see one and
  // the same last failure.
  auto failure = std::make_shared<Failure>();
  SignInCheck check;
  // A coroutine lambda reaches its captures through the closure object, so the check must outlive
  // the awaited task. In run it sits in the inputs, which last until the chat ends.
  check.refresh = [refresher, failure]() -> dovek_async::Async<std::expected<std::optional<std::string>, std::string>> {
    auto refreshed = co_await refresher->refresh_if_needed();
    if (!refreshed) {
      failure->error = refreshed.error();
      co_return std::unexpected(refreshed.error().to_string());
    }
    // Clears an older failure; otherwise a later account mismatch would open the dialog with an
    // outdated error.
    failure->error.reset();
    co_return refreshed->account_id();
  };
  // Without a driver the dialog stays unset, and check_sign_in ends the chat with an internal
  // error if it turns out to need one.
  if (driver)
    check.dialog = [driver, failure](dovek_tui::terminal::TuiSession& terminal) -> dovek_async::Async<DialogOutcome> {
      // No stored error means the refresh succeeded but the accounts differ, which is the
      // account_changed case.
      dovek_auth::AuthError error = failure->error.value_or(dovek_auth::AuthError::account_changed());
      auto op = account_dialog(driver, terminal, std::move(error));
      co_return co_await std::move(op);
    };
  check.provider_account = [provider]() -> std::optional<std::string> {
    return provider ? provider->signed_in_account() : std::nullopt;
  };
  return check;
}

namespace {

// The start's file work (working folder, hosting decision, tip and What's New), run on the
// blocking pool.
struct Started {
  std::expected<std::filesystem::path, std::string> cwd;
  std::optional<TerminalOnlyReason> terminal_only;
  // Stays null when the working folder could not be read, so cwd has to be tested before this is
  // dereferenced.
  std::unique_ptr<StartupNotices> notices;
};

Started start_work(const Inputs& in) {
  Started s;
  if (in.current_dir) {
    s.cwd = in.current_dir();
  } else {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (ec) s.cwd = std::unexpected(ec.message());
    else s.cwd = here;
  }
  // Leaves before the hosting decision, so an unreadable folder never clears the stop marker.
  if (!s.cwd) return s;
  s.terminal_only = hosting_for(in, *s.cwd);
  s.notices = std::make_unique<StartupNotices>();
  s.notices->tip = startup_tips::next_tip(in.paths);
  s.notices->whats_new = app::changelog::whats_new(in.paths);
  return s;
}

}  // namespace

dovek_async::Async<Result> run(Inputs in, dovek_async::Executor blocking) {
  // Static, so the pointer stored in the inputs stays valid across every suspension.
  static const dovek_env::Environment kNoEnvironment;
  if (!in.env) in.env = &kNoEnvironment;

  // Capturing the inputs by reference works because this coroutine keeps them in its frame and
  // waits for the work to finish.
  auto start_op = dovek_async::run_blocking(blocking, [&in] { return start_work(in); });
  Started started = co_await std::move(start_op);
  if (!started.cwd) {
    // Releases the terminal before the error reaches the caller, so a message printed afterwards
    // lands on a restored screen.
    in.terminal.reset();
    co_return Result(std::unexpected(velmora_program::CliError(started.cwd.error())));
  }

  auto host = std::make_shared<host::ChatHost>(in.paths);
  host->terminal_only = started.terminal_only;
  host->cwd = *started.cwd;
  host->config = in.config;
  host->memory = in.memory_worker;
  host->skip_approvals = in.options.skip_approvals;
  host->plugin_organization = in.plugin_organization;
  host->ui_link = in.ui_link;
  host->auth_driver = in.auth_driver;
  host->link = std::make_shared<dovek_daemon_link::DaemonLink>(
      dovek_daemon_link::DaemonPaths::create(in.paths.root()), in.plugin_organization,
      dovek_daemon_link::Launch{.executable = {}, .env = *in.env});
  // Holds its own copy of the settings because the host is shared with the interface through
  // on_host. Nothing starts here; a server is made when the factory is called.
  host->server_factory = [settings = host::TerminalServerSettings{.paths = in.paths,
                                                                  .config = in.config,
                                                                  .credentials = in.credentials,
                                                                  .memory = in.options.memory,
                                                                  .memory_runtime = in.memory_runtime,
                                                                  .memory_worker = in.memory_worker,
                                                                  .runtime = in.runtime,
                                                                  .current_dir = in.current_dir,
                                                                  .computer_eval = in.options.computer_eval},
                          blocking]() { return host::start_terminal_server(settings, blocking); };
  if (in.on_host) in.on_host(host);

  // Kept rather than returned at once, so a failed pass still gets the cleanup below.
  Result result = co_await passes(in, host, *started.notices);

  // Taking the server leaves the host without one, while the local owner keeps it alive until its
  // shutdown has been awaited.
  if (auto server = host->take_server()) {
    auto shutdown = server->shutdown_hub();
    co_await std::move(shutdown);
  }
  // Must precede the hint, which would otherwise be written to a screen the release then erases.
  in.terminal.reset();
  std::optional<std::string> last = in.last_session->id;
  SessionKnown known = in.session_known;
  if (!known) {
    known = [paths = in.paths](std::string_view id) {
      return dovek_session_store::index::resolve_prefix(paths, id).has_value();
    };
  }
  bool colour = in.colour.value_or(stdout_supports_colour(*in.env));
  auto hint_op = dovek_async::run_blocking(blocking, [&] { print_resume_hint(known, last, colour); });
  co_await std::move(hint_op);
  started.notices.reset();
  co_return result;
}

}  // namespace dovek_chat::program::resume_loop
