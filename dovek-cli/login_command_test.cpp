/*
 * Drives the login, logout and whoami commands against a fake issuer and a temporary login file,
 * comparing their output and the file's contents with exact text. The fixture points the active
 * token storage at that file, so the commands and the helpers that read it back see the same
 * login. Sign-in tests go through one helper that builds the context, waits for the run and
 * returns its result with the captured standard error. The tables for the remote-session probe and
 * the failure sentences need no fixture.
 */
#include "dovek-cli/login_command.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "env/environment.h"
#include "testing/callback_ports.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"
#include "velmora-program/account_auth.h"

namespace velmora::cmd::login {
namespace {

using dovek_auth::testing_fakes::FakeBrowser;
using dovek_auth::testing_fakes::FakeIssuer;
namespace fs = std::filesystem;

// The rows fix the precedence: a usable SSH or mosh variable wins over a display, otherwise a
// display means Local, and neither means NoGraphicalDisplay. Empty, blank and non-UTF-8 values
// count as unset, so SSH_CLIENT "\xff\xfe" with DISPLAY ":1" is still Local.
TEST(LoginCommand, RemoteSessionProbe) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    velmora_program::remote_session::RemoteSession want;
  };
  const Case cases[] = {
      {{}, velmora_program::remote_session::RemoteSession::NoGraphicalDisplay},
      {{{"DISPLAY", ":0"}}, velmora_program::remote_session::RemoteSession::Local},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, velmora_program::remote_session::RemoteSession::Local},
      {{{"SSH_TTY", ""}, {"DISPLAY", ":0"}}, velmora_program::remote_session::RemoteSession::Local},
      {{{"SSH_CONNECTION", " \t "}}, velmora_program::remote_session::RemoteSession::NoGraphicalDisplay},
      {{{"SSH_CLIENT", "\xff\xfe"}, {"DISPLAY", ":1"}}, velmora_program::remote_session::RemoteSession::Local},
      {{{"MOSH_CONNECTION", "x"}}, velmora_program::remote_session::RemoteSession::RemoteShell},
      {{{"SSH_TTY", "/dev/pts/3"}, {"DISPLAY", ":0"}}, velmora_program::remote_session::RemoteSession::RemoteShell},
      {{{"SSH_TTY", "/dev/pts/3"}}, velmora_program::remote_session::RemoteSession::RemoteShell},
      {{{"SSH_CONNECTION", "10.0.0.1 5 10.0.0.2 22"}, {"SSH_TTY", ""}},
       velmora_program::remote_session::RemoteSession::RemoteShell},
  };
  for (const auto& c : cases)
    EXPECT_EQ(velmora_program::remote_session::is_remote_session(dovek_env::Environment(c.vars, std::nullopt)), c.want);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory,
// issuer and runtime and with no login stored.
class LoginCommandTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so `dir_` exists, and before the test body, whose calls to
  // `storage::active()` depend on it.
  void SetUp() override { dovek_auth::storage::init_file(path()); }
  // Declared first, so it is taken before the issuer and runtime start and released after they are
  // gone.
  dovek_testing::CallbackPortsLock ports_;
  fs::path path() const { return dovek_testing::auth_file(dir_.path()); }
  std::string file_text() const { return dovek_testing::read_file(path()); }
  // Runs the login; gives its result and what it wrote on standard error.
  [[nodiscard]] std::pair<std::expected<void, velmora_program::CliError>, std::string> login(
      velmora_program::LoginArgs args, dovek_auth::oauth::BrowserOpener opener,
      velmora_program::remote_session::RemoteSession session = velmora_program::remote_session::RemoteSession::Local) {
    // Takes the storage that `SetUp` chose, so the run writes the file that `file_text` reads.
    LoginContext ctx{issuer_.config(), dovek_auth::storage::active(), std::move(opener), session};
    ::testing::internal::CaptureStderr();
    // Blocks until the run ends; the capture around it therefore holds everything the run printed.
    auto r = dovek_async::spawn(rt_.executor(), run(args, std::move(ctx), rt_.blocking_executor())).wait();
    return {r, ::testing::internal::GetCapturedStderr()};
  }
  // Builds the expected text from the login as loaded back plus the issuer and tokens the test
  // names. The double dereference needs a load that succeeded and found a login, so call it only
  // after a successful sign-in.
  std::string expected_file(const std::string& access, const std::string& refresh) const {
    auto stored = dovek_auth::storage::active()->load();
    return dovek_testing::expected_login_file(**stored, issuer_.issuer(), access, refresh);
  }

  // Members are destroyed in reverse order: the runtime stops before the issuer it talks to and
  // the directory it writes to go away.
  dovek_testing::TempDir dir_;
  FakeIssuer issuer_;
  dovek_async::Runtime rt_{2, 2};
};

// An opener that fails each time; its text comes back in the fallback notice as "Could not open
// browser: no display".
dovek_auth::oauth::BrowserOpener broken_browser() {
  return [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("no display"); };
}

TEST_F(LoginCommandTest, DeviceFlagWritesTheExactLogin) {
  auto [r, err] = login({true, false}, broken_browser());
  ASSERT_TRUE(r) << r.error().display();
  // The token names tell which flow the issuer served: "-device" here, "-browser" for the callback
  // flow.
  EXPECT_EQ(file_text(), expected_file("access-device", "refresh-device"));
  // Exactly 0600 is wanted; masking with `perms::all` leaves the set-id and sticky bits out of the
  // comparison.
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(err.find("and enter code:\n  ABCD-EFGH\n"), std::string::npos) << err;
  // The result line opens with a carriage return, so on a terminal it writes over whatever stands
  // on the current line.
  EXPECT_TRUE(err.ends_with("\rLogged in as user@example.com.\n")) << err;
  // The method was asked for by flag, so no notice about a detected session may appear.
  EXPECT_EQ(err.find("Detected"), std::string::npos);
}

// With neither flag and the helper's default Local session, the browser is opened once and its
// flow is completed.
TEST_F(LoginCommandTest, BrowserSignInByDefaultOnALocalTerminal) {
  FakeBrowser browser;
  auto [r, err] = login({false, false}, browser.opener());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(browser.opened.size(), 1u);
  EXPECT_EQ(file_text(), expected_file("access-browser", "refresh-browser"));
  EXPECT_TRUE(err.ends_with("\rLogged in as user@example.com.\n")) << err;
}

// A browser that fails to open is no error unless it was forced: the notice gives the opener's
// reason and the device flow finishes the login.
TEST_F(LoginCommandTest, BrowserThatCannotOpenFallsBackToDeviceCode) {
  auto [r, err] = login({false, false}, broken_browser());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(err.find("Could not open browser: no display\nFalling back to device login. Use `velmora login "
                     "--browser` to force browser login.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(file_text(), expected_file("access-device", "refresh-device"));
}

// The browser would work here, so an empty `opened` list shows that the session alone picked the
// device flow.
TEST_F(LoginCommandTest, RemoteShellUsesDeviceCodeWithANotice) {
  FakeBrowser browser;
  auto [r, err] = login({false, false}, browser.opener(), velmora_program::remote_session::RemoteSession::RemoteShell);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(browser.opened.empty());
  EXPECT_TRUE(
      err.starts_with("Detected SSH/headless session (remote shell); using device login. Use `velmora login "
                      "--browser` to force browser login.\n"))
      << err;
}

TEST_F(LoginCommandTest, NoDisplayServerUsesDeviceCodeWithANotice) {
  FakeBrowser browser;
  // The session comes from the probe, not from a constant, which ties the probe's answer for an
  // environment without a display to the notice the command prints.
  auto session =
      velmora_program::remote_session::is_remote_session(dovek_env::Environment({{"TERM", "xterm"}}, std::nullopt));
  auto [r, err] = login({false, false}, browser.opener(), session);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(browser.opened.empty());
  EXPECT_TRUE(
      err.starts_with("Detected SSH/headless session (no graphical display); using device login. Use `velmora login "
                      "--browser` to force browser login.\n"))
      << err;
  EXPECT_EQ(file_text(), expected_file("access-device", "refresh-device"));
}

// The second flag outranks the session: the same RemoteShell value that picks the device flow
// above now opens the browser once, without a notice.
TEST_F(LoginCommandTest, ForcedBrowserOverSshDoesNotFallBack) {
  FakeBrowser browser;
  auto [r, err] = login({false, true}, browser.opener(), velmora_program::remote_session::RemoteSession::RemoteShell);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(browser.opened.size(), 1u);
  EXPECT_EQ(err.find("Detected"), std::string::npos);
}

TEST_F(LoginCommandTest, LoginWithoutStableIdentityIsNotKept) {
  // `sub` is left out of both the ID token and the userinfo answer, so neither can supply the
  // identity; an email address alone is not enough.
  issuer_.id_token_claims = R"({"email":"user@example.com"})";
  issuer_.userinfo_body = R"({"email":"user@example.com"})";
  auto [r, err] = login({true, false}, broken_browser());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "stored login has no stable account identity; sign in again");
  // A file left behind would let a later `whoami` report a login that had just been refused.
  EXPECT_FALSE(fs::exists(path()));
}

// The claims come from the issuer: printed, they drive no terminal.
TEST_F(LoginCommandTest, TheClaimsArePrintedWithoutTerminalControls) {
  issuer_.id_token_claims = R"({"sub":"user-1","email":"user\u001b]0;owned\u0007@example.com\u001b[2J"})";
  // Both sources carry the same claims, so the check holds whichever one the command prints from.
  issuer_.userinfo_body = issuer_.id_token_claims;
  auto [r, err] = login({true, false}, broken_browser());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(err.ends_with("\rLogged in as user@example.com.\n")) << err;

  // Saved directly, without a sign-in, to put control sequences into the issuer and audience as
  // well, which only `whoami` is checked for.
  dovek_auth::token::StoredToken t;
  t.access_token = "a";
  t.issuer = "https://issuer.example\x1b[31m";
  // U+009B is the one-character form of ESC [, so the "2J" behind it belongs to the sequence and
  // is dropped too. The literal is split because a hex escape takes in every hex digit that
  // follows, and the 2 would become part of it.
  t.audience =
      "velmora-api\xc2\x9b"
      "2J";
  // A lone bell character is removed without touching its neighbours.
  t.email = "me\x07@example.com";
  t.subject = "user-1";
  ASSERT_TRUE(dovek_auth::storage::active()->save(t));
  EXPECT_EQ(*whoami(),
            "logged in as: me@example.com\nissuer:       https://issuer.example\naudience:     velmora-api\n"
            "storage:      file\n");
}

TEST_F(LoginCommandTest, WhoamiAndLogout) {
  auto before = whoami();
  ASSERT_TRUE(before);
  // The note about file-only storage is expected only while nobody is logged in; the listing after
  // the save below does not have it.
  EXPECT_EQ(*before,
            "(not logged in \xe2\x80\x94 run `velmora login`)\n"
            "auth note:    file-only auth now uses ~/.velmora/auth.json; previous keychain logins are no longer used\n"
            "storage:      file\n");

  // Email is left unset on purpose: `whoami` then prints a placeholder and does not fall back to
  // the subject.
  dovek_auth::token::StoredToken t;
  t.access_token = "a";
  t.issuer = "https://issuer.example";
  t.audience = "velmora-api";
  t.subject = "user-1";
  ASSERT_TRUE(dovek_auth::storage::active()->save(t));
  EXPECT_EQ(*whoami(),
            "logged in as: (no email claim)\nissuer:       https://issuer.example\naudience:     velmora-api\n"
            "storage:      file\n");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(logout());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Logged out.\n");
  EXPECT_FALSE(fs::exists(path()));
  ::testing::internal::CaptureStderr();
  // Captured only to keep the message out of the test's own output; the text is fetched and
  // dropped because each capture has to be ended.
  EXPECT_TRUE(logout()) << "nothing stored counts as logged out";
  ::testing::internal::GetCapturedStderr();
}

TEST_F(LoginCommandTest, WhoamiWipesALoginThatDoesNotParseAndReportsOneThatCannotBeRead) {
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // `whoami` reads it.
  std::ofstream(path()) << "{ hand edited";
  auto r = whoami();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->starts_with("(not logged in \xe2\x80\x94 run `velmora login`)\n")) << *r;
  EXPECT_FALSE(fs::exists(path()));

  // Takes the name the wiped file has just freed. Unlike broken content, a read that fails is
  // reported, here with Linux error 21, and whatever stands at the path is left alone.
  fs::create_directory(path());
  r = whoami();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(path()));
}

// Logout removes the login file (or a link in its place), never a directory.
TEST_F(LoginCommandTest, LogoutRemovesTheFileAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: "Logged out." and the name is gone
  };
  // Lies beside the login file, so the link case can show that logout removes the link and not
  // what it points to.
  const fs::path target = dir_.path() / "target";
  const Case cases[] = {
      {"file", [](const fs::path& p) { std::ofstream(p) << "{}"; }, ""},
      {"nothing", [](const fs::path&) {}, ""},
      {"link", [&](const fs::path& p) { fs::create_symlink(target, p); }, ""},
      {"FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, ""},
      {"empty directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "x"); }, "Is a directory (os error 21)"},
  };
  // Written before the loop, so the link made there has a real file behind it.
  std::ofstream(target) << "kept";
  for (const auto& c : cases) {
    // Each case needs the name free: a successful logout frees it, and the error branch clears the
    // directory itself.
    c.make(path());
    ::testing::internal::CaptureStderr();
    auto r = logout();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(err, "Logged out.\n") << c.name;
      // `symlink_status` does not follow links, so a link left in place would be noticed.
      EXPECT_EQ(fs::symlink_status(path()).type(), fs::file_type::not_found) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
      // A failed logout must not claim success, so nothing is printed.
      EXPECT_EQ(err, "") << c.name;
      EXPECT_TRUE(fs::is_directory(path())) << c.name;
      fs::remove_all(path());
    }
  }
  EXPECT_TRUE(fs::exists(target));
}

TEST(AccountSignIn, EveryFailureKindHasItsSentence) {
  using dovek_auth::AuthError;
  const std::string again = "Could not complete login. Please try again.";
  // Shared by the `tls_untrusted` and `http` rows: the same connection error gives different
  // sentences, so the AuthError kind decides and not the error inside it.
  const dovek_http::Error offline{dovek_http::ErrorKind::Connect, "https://id.example/x", "connection refused"};
  const struct {
    AuthError error;
    std::string text;
  } rows[] = {
      {AuthError::not_logged_in(), again},
      {AuthError::cancelled(), "Login was cancelled or timed out."},
      {AuthError::stable_identity_missing(),
       "The authentication server did not return a stable account identity. Please try again."},
      {AuthError::account_changed(), again},
      {AuthError::no_free_port({1455}), "Could not start the local browser callback. Try device-code login."},
      {AuthError::callback_error("boom"), again},
      {AuthError::state_mismatch(), "Login validation failed. Please try again."},
      {AuthError::exchange(400, "bad"), again},
      {AuthError::device_start(400, "x"), again},
      {AuthError::device_poll(400, "x"), again},
      {AuthError::device_denied(), "Device login was denied."},
      {AuthError::device_expired(), "The device code expired. Please try again."},
      {AuthError::browser("no display"), "Could not open a browser. Try device-code login."},
      {AuthError::refresh_failed(true, "HTTP 400"), again},
      {AuthError::io(dovek_fs::io::IoError::from_errno(EACCES)),
       "Could not update the local credential file. See the newest log in ~/.velmora/logs/."},
      {AuthError::tls_untrusted("https://id.example", offline),
       "The authentication server certificate is not trusted on this machine."},
      {AuthError::http(offline), "Could not reach the authentication server. Check your connection."},
      {AuthError::json_write("x"), again},
  };
  // Many rows share one sentence, so a mismatch also prints the technical text to tell which row
  // failed.
  for (const auto& r : rows)
    EXPECT_EQ(velmora_program::account_auth::failure_text(r.error), r.text) << r.error.to_string();
}

}  // namespace
}  // namespace velmora::cmd::login
