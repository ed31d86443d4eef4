/*
 * Runs a browser login from a bound loopback port to a saved token. start_browser_login binds the
 * port and builds the authorization URL through PendingBrowserAuthorization::begin, runs the
 * opener on the blocking pool, then hands the pending object to exchange_code. That waits for the
 * redirect on a separate thread and trades the code for a token on the pool. The redirect URI,
 * PKCE verifier and state made in begin_with must reach the exchange unchanged, since the issuer
 * and the callback wait match them against the first request. A shared atomic flag joins the
 * coroutine to the waiting thread.
 */
#include "dovek-auth/browser.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <variant>

#include "async/task.h"
#include "dovek-auth/http.h"
#include "formats/url.h"
#include "log/log.h"
#include "process/child.h"

namespace dovek_auth::oauth {

namespace {

constexpr std::string_view kBrowserLogTarget = "dovek_auth::oauth";

// Sets the flag when the sign-in ends or is abandoned, so the blocking wait stops.
struct CancelOnExit {
  // Shared because the waiting thread can still read it after the coroutine frame that holds this
  // guard is gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~CancelOnExit() { flag->store(true, std::memory_order_seq_cst); }
};

// Parameters are taken by value so that they live in this coroutine's frame, on the thread that
// runs it. The wait blocks that thread and consumes the server.
[[nodiscard]] dovek_async::Async<std::expected<std::string, AuthError>> wait_for_callback(
    server::CallbackServer server, std::string state, std::shared_ptr<std::atomic<bool>> cancel) {
  co_return std::move(server).wait(state, cancel);
}

// Blocking half of the login, run on the pool. The verifier and redirect URI must be the ones
// behind the authorization URL: the issuer hashes the verifier against the earlier challenge and
// compares the redirect URI.
[[nodiscard]] std::expected<token::StoredToken, AuthError> finish_exchange(
    const OAuthConfig& config, const std::string& code, const std::string& verifier, const std::string& redirect_uri,
    const storage::TokenStorage& storage, bool console) {
  std::string form = dovek_formats::serialize_form({{"grant_type", "authorization_code"},
                                                    {"code", code},
                                                    {"code_verifier", verifier},
                                                    {"client_id", config.client_id},
                                                    {"redirect_uri", redirect_uri}});
  auto client = http::build_http_client();
  if (!client) return std::unexpected(client.error());
  auto outcome = http::post_token_form(*client, config.token_url(), std::move(form), config.issuer);
  if (!outcome) return std::unexpected(outcome.error());
  // A StatusAnswer is an HTTP answer that carries no token. It is told apart from the failures
  // returned above so that the error keeps the issuer's status and body.
  if (auto* s = std::get_if<http::StatusAnswer>(&*outcome))
    return std::unexpected(AuthError::exchange(s->status, s->body));
  auto token = stored_token_from_response(config, std::get<TokenResponse>(*outcome),
                                          AuthError::exchange(0, "expires_in overflow"));
  if (!token) return token;
  // Runs before the save so that the stored token holds whatever identity it adds. No result is
  // checked here, so the login goes on to the save either way.
  fill_identity_from_userinfo(config, *token, console);
  // A failed save fails the whole login, even though the issuer has already granted the token.
  if (auto saved = storage.save(*token); !saved) return std::unexpected(saved.error());
  return token;
}

}  // namespace

BrowserOpener system_browser_opener(const dovek_env::Environment& env) {
  // What a desktop opener needs to find the session's browser; nothing else is passed on.
  std::map<std::string, std::string, std::less<>> vars;
  for (const char* name : {"PATH", "HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP",
                           "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "DBUS_SESSION_BUS_ADDRESS", "BROWSER", "LANG"}) {
    // A variable missing from env stays unset for the child rather than being passed as empty.
    if (auto v = env.get(name)) vars.emplace(name, std::string(*v));
  }
  dovek_process::Spec spec;
  spec.program = "xdg-open";
  spec.env = dovek_env::Environment(std::move(vars), std::nullopt);
  // Handed the address only: a text-mode browser it started would otherwise read the user's keys
  // from the terminal unseen, its output going nowhere, and the sign-in would wait for it.
  spec.in = dovek_process::Stream::Null;
  spec.out = dovek_process::Stream::Null;
  spec.err = dovek_process::Stream::Null;
  spec.search = dovek_process::Search::ProcessPath;
  return [spec = std::move(spec)](const std::string& url) -> std::expected<void, std::string> {
    // Each call works on its own copy of the spec, so one opener can be used for several URLs.
    dovek_process::Spec call = spec;
    call.args = {url};
    auto child = dovek_process::spawn(call);
    if (!child) return std::unexpected(std::string(std::strerror(child.error().raw_os_error().value_or(EIO))));
    // Blocks until xdg-open exits, because its exit status is the only sign of whether a browser
    // was found. Callers on an event loop must therefore run the opener elsewhere.
    dovek_process::ExitStatus status{(*child)->wait()};
    if (!status.success())
      return std::unexpected("xdg-open exited with status " + std::to_string(status.code().value_or(-1)));
    return {};
  };
}

std::expected<PendingBrowserAuthorization, AuthError> PendingBrowserAuthorization::begin(OAuthConfig config) {
  auto server = server::CallbackServer::bind();
  if (!server) return std::unexpected(server.error());
  return begin_with(std::move(config), std::move(*server));
}

std::expected<PendingBrowserAuthorization, AuthError> PendingBrowserAuthorization::begin_with(
    OAuthConfig config, server::CallbackServer server) {
  PendingBrowserAuthorization p(std::move(config), std::move(server));
  p.redirect_uri_ = "http://127.0.0.1:" + std::to_string(p.server_.port()) + "/callback";
  p.pkce_ = pkce::Pkce::generate();
  p.state_ = pkce::random_state();
  std::string endpoint = p.config_.authorize_url();
  auto url = dovek_formats::Url::parse(endpoint);
  if (!url) return std::unexpected(AuthError::callback_error("invalid issuer: " + url.error().message));
  // Keeps a query the configured endpoint already has: "a=1" becomes "a=1&response_type=code&...",
  // while an empty one gets no leading "&".
  std::string query = url->query().value_or("");
  if (!query.empty()) query += "&";
  query += dovek_formats::serialize_form({{"response_type", "code"},
                                          {"client_id", p.config_.client_id},
                                          {"scope", p.config_.scope},
                                          {"audience", p.config_.audience},
                                          {"redirect_uri", p.redirect_uri_},
                                          {"code_challenge", p.pkce_.challenge},
                                          {"code_challenge_method", "S256"},
                                          {"state", p.state_}});
  url->set_query(query);
  p.authorization_url_ = url->serialize();
  return p;
}

// Runs the opener on the calling thread and blocks for as long as it does.
std::expected<void, AuthError> PendingBrowserAuthorization::open_browser(const BrowserOpener& opener) const {
  auto r = opener(authorization_url_);
  if (!r) return std::unexpected(AuthError::browser(r.error()));
  return {};
}

dovek_async::Async<std::expected<token::StoredToken, AuthError>> exchange_code(
    PendingBrowserAuthorization pending, std::shared_ptr<storage::TokenStorage> storage, bool console,
    dovek_async::Executor blocking) {
  CancelOnExit guard{std::make_shared<std::atomic<bool>>(false)};
  // Placeholder until the wait assigns its own result; std::expected needs some value here.
  std::expected<std::string, AuthError> code = std::unexpected(AuthError::cancelled());
  // The wait runs on a thread of its own rather than the blocking pool: an abort reaches it there
  // (the flag ends the wait within a tick), and the abort goes on once the port is closed.
  auto flag = guard.flag;
  std::exception_ptr failed;
  try {
    auto op = dovek_async::run_on_own_thread(wait_for_callback(std::move(pending.server_), pending.state_, flag),
                                             [flag] { flag->store(true, std::memory_order_seq_cst); });
    code = co_await std::move(op);
  } catch (const std::exception& e) {
    // The flag tells the two causes apart. If it is set, the operation was aborted and the
    // exception travels on unchanged after the handler; if not, the wait itself failed and the
    // caller gets an ordinary AuthError.
    if (flag->load(std::memory_order_seq_cst)) failed = std::current_exception();
    else co_return std::unexpected(AuthError::callback_error(std::string("callback task panicked: ") + e.what()));
  }
  if (failed) std::rethrow_exception(failed);
  if (!code) co_return std::unexpected(code.error());
  // The work copies each value it needs, so it can finish and save even if this coroutine is
  // destroyed meanwhile. By now pending.server_ has been moved from, but the other members are
  // intact.
  auto op = dovek_async::run_blocking(
      blocking,
      [config = pending.config_, code = *code, verifier = pending.pkce_.verifier, redirect = pending.redirect_uri_,
       storage, console] { return finish_exchange(config, code, verifier, redirect, *storage, console); });
  co_return co_await std::move(op);
}

void report_opened_login_url(const std::string& url, LoginReporting reporting) {
  if (reporting == LoginReporting::Console || reporting == LoginReporting::ConsoleRequireBrowser) {
    write_console("Opening browser to log in...\n");
    write_console("If it did not open on this machine, open this same-machine callback URL:\n  " + url + "\n");
  } else {
    // The quiet modes log the event without the URL, which carries this login's state.
    dovek_log::emit(dovek_log::Level::Info, kBrowserLogTarget, "opened browser for OAuth login");
  }
}

// Decides whether a login survives a browser that did not open. The two RequireBrowser modes
// return an error; the other two return success, so the caller goes on to wait for the callback.
std::expected<void, AuthError> report_login_url_open_failure(const std::string& url, LoginReporting reporting,
                                                             const std::string& error) {
  switch (reporting) {
    case LoginReporting::ConsoleRequireBrowser:
    case LoginReporting::QuietRequireBrowser:
      return std::unexpected(AuthError::browser(error));
    case LoginReporting::Console:
      write_console(
          "Could not open browser. This localhost callback URL only works in a browser on this same machine:\n  " +
          url + "\n");
      return {};
    case LoginReporting::Quiet:
      dovek_log::warn(kBrowserLogTarget, "could not open browser for OAuth login");
      return {};
  }
  // Reached only for a value outside the four enumerators, which is treated like the modes that
  // carry on.
  return {};
}

dovek_async::Async<std::expected<token::StoredToken, AuthError>> start_browser_login(
    OAuthConfig config, LoginReporting reporting, std::shared_ptr<storage::TokenStorage> storage,
    dovek_async::Executor blocking, BrowserOpener opener) {
  // The port is listening before the browser is told about it, so even an immediate redirect finds
  // it open.
  auto pending = PendingBrowserAuthorization::begin(std::move(config));
  if (!pending) co_return std::unexpected(pending.error());
  // The opener waits for the desktop's launcher to exit: on the pool, off the caller's loop.
  auto opening = dovek_async::run_blocking(blocking, [&] { return opener(pending->authorization_url()); });
  if (auto opened = co_await std::move(opening); opened) {
    report_opened_login_url(pending->authorization_url(), reporting);
  } else if (auto r = report_login_url_open_failure(pending->authorization_url(), reporting, opened.error()); !r) {
    co_return std::unexpected(r.error());
  }
  bool console = reporting == LoginReporting::Console || reporting == LoginReporting::ConsoleRequireBrowser;
  // Moves the pending object away, so its URL must be reported before this line.
  auto op = exchange_code(std::move(*pending), std::move(storage), console, std::move(blocking));
  co_return co_await std::move(op);
}

}  // namespace dovek_auth::oauth
