/*
 * Signs a user in, signs them out and reports the stored login. Sign-in picks a browser or device
 * flow from the flags and the kind of session, and both flows feed one result that is checked once
 * at the end. Failures travel back as CliError values made from the auth error's text. Sign-in
 * works on the storage handed in with its context, while sign-out and the report's storage line
 * ask for the active one.
 */
#include "dovek-cli/login_command.h"

#include <cstdio>

#include "async/awaitable.h"
#include "dovek-auth/device.h"
#include "text/terminal.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::login {

namespace {

using dovek_auth::AuthError;
using dovek_auth::oauth::LoginReporting;
using dovek_auth::token::StoredToken;

// The write's result is ignored, so a notice that cannot be printed does not stop the sign-in.
void to_stderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// What the command must print: a line that cannot be written fails it.
void confirm(const std::string& text) { velmora_program::standard_output::put(stderr, text); }

[[nodiscard]] velmora_program::CliError error_of(const AuthError& e) {
  return velmora_program::CliError(e.to_string());
}

}  // namespace

dovek_async::Async<std::expected<void, velmora_program::CliError>> run(velmora_program::LoginArgs args,
                                                                       LoginContext ctx,
                                                                       dovek_async::Executor blocking) {
  enum class Method { Device, DeviceWithNotice, BrowserOnly, BrowserWithFallback };
  // The first match wins: with both flags set the device flow runs, and the session kind counts
  // only when neither flag is given.
  Method method = args.device                                                            ? Method::Device
                  : args.browser                                                         ? Method::BrowserOnly
                  : ctx.session == velmora_program::remote_session::RemoteSession::Local ? Method::BrowserWithFallback
                                                                                         : Method::DeviceWithNotice;

  // The starting error is a placeholder: either the browser or the device branch below always
  // replaces it.
  std::expected<StoredToken, AuthError> signed_in = std::unexpected(AuthError::not_logged_in());
  bool device = method == Method::Device || method == Method::DeviceWithNotice;
  if (method == Method::DeviceWithNotice) {
    to_stderr(std::string("Detected SSH/headless session (") +
              (ctx.session == velmora_program::remote_session::RemoteSession::RemoteShell ? "remote shell"
                                                                                          : "no graphical display") +
              "); using device login. Use `velmora login --browser` to force browser login.\n");
  }
  if (!device) {
    // Forced browser sign-in shows the URL when no browser opens; the default falls back to the
    // device code instead.
    auto reporting = method == Method::BrowserOnly ? LoginReporting::Console : LoginReporting::ConsoleRequireBrowser;
    auto op = dovek_auth::oauth::start_browser_login(ctx.config, reporting, ctx.storage, blocking, ctx.opener);
    signed_in = co_await std::move(op);
    // Only an error of kind Browser leads to the device flow. Any other failure, or a forced
    // browser sign-in, keeps its error and ends the command below.
    if (!signed_in && method == Method::BrowserWithFallback && signed_in.error().kind() == AuthError::Kind::Browser) {
      to_stderr("Could not open browser: " + signed_in.error().message() + "\n");
      to_stderr("Falling back to device login. Use `velmora login --browser` to force browser login.\n");
      device = true;
    }
  }
  // A separate test rather than an else, because the browser branch may have just set the flag.
  if (device) {
    auto op = dovek_auth::device::wait_for_approval(ctx.config, ctx.storage, blocking);
    signed_in = co_await std::move(op);
  }
  if (!signed_in) co_return std::unexpected(error_of(signed_in.error()));

  // A completed flow still fails without an account id. The outcome of the deletion is ignored, so
  // the caller gets the same error either way.
  if (!signed_in->account_id()) {
    (void)ctx.storage->delete_if_unchanged(*signed_in);
    co_return std::unexpected(velmora_program::CliError("stored login has no stable account identity; sign in again"));
  }
  // The claims come from the issuer's tokens: nothing in them may drive the terminal.
  confirm("\rLogged in as " + dovek_text::strip_terminal_controls(signed_in->email.value_or("(no email claim)")) +
          ".\n");
  co_return std::expected<void, velmora_program::CliError>{};
}

std::expected<void, velmora_program::CliError> logout() {
  if (auto r = dovek_auth::storage::active()->remove(); !r) return std::unexpected(error_of(r.error()));
  // Reached only once removal has succeeded, so a failed sign-out never prints this line.
  confirm("Logged out.\n");
  return {};
}

// Returns the report instead of printing it. Having no login is a normal report; only a failed
// load is an error.
std::expected<std::string, velmora_program::CliError> whoami() {
  auto token = dovek_auth::token::load();
  if (!token) return std::unexpected(error_of(token.error()));
  std::string out;
  if (*token) {
    // Labels are padded to 14 columns so the values line up: "issuer:" is 7 characters plus 7
    // spaces.
    out += "logged in as: " + dovek_text::strip_terminal_controls((*token)->email.value_or("(no email claim)")) + "\n";
    out += "issuer:       " + dovek_text::strip_terminal_controls((*token)->issuer) + "\n";
    out += "audience:     " + dovek_text::strip_terminal_controls((*token)->audience) + "\n";
  } else {
    // The three escaped bytes are a UTF-8 dash. The space after them ends the last hex escape,
    // which would otherwise absorb a following hex digit.
    out += "(not logged in \xe2\x80\x94 run `velmora login`)\n";
    out += "auth note:    file-only auth now uses ~/.velmora/auth.json; previous keychain logins are no longer used\n";
  }
  out += "storage:      " + dovek_auth::storage::active()->describe() + "\n";
  return out;
}

}  // namespace velmora::cmd::login
