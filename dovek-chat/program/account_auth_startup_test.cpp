/*
 * Runs the chat's sign-in against a fake issuer, with real file storage in a temporary directory
 * and a real runtime. One test goes through the chat's own account check and dialog with simulated
 * key presses; the others call the driver directly and look at its result, its updates and the
 * stored file. The issuer's answers are changed per test to produce logins without an e-mail or
 * without an identity. Tests that may enter the browser flow hold the callback ports' lock for
 * their whole run.
 */
#include "dovek-chat/program/account_auth_startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "async/race.h"
#include "async/runtime.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-chat/app/sign_in_channels.h"
#include "dovek-chat/program/resume_loop.h"
#include "dovek-runtime/credentials.h"
#include "dovek-tui/terminal.h"
#include "testing/callback_ports.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_chat::program::account_auth_startup {
namespace {

namespace auth = dovek_chat::app::account::account_auth;
using dovek_auth::AuthError;

// The two refresh failures differ in the permanent flag, which alone moves them between
// SignInAgain and Reconnect. The account change has no case of its own in dialog_mode and so
// covers the default branch.
TEST(DialogModeTest, TheAccountErrorChoosesTheMode) {
  struct Case {
    AuthError error;
    dovek_chat::app::account::account_auth::AuthPurpose mode;
  } cases[] = {
      {AuthError::not_logged_in(), auth::AuthPurpose::Welcome},
      {AuthError::stable_identity_missing(), auth::AuthPurpose::SignInAgain},
      {AuthError::refresh_failed(/*permanent=*/true, "invalid_grant"), auth::AuthPurpose::SignInAgain},
      {AuthError::refresh_failed(/*permanent=*/false, "offline"), auth::AuthPurpose::Reconnect},
      {AuthError::account_changed(), auth::AuthPurpose::Reconnect},
  };
  for (const auto& c : cases) EXPECT_EQ(dialog_mode(c.error), c.mode) << c.error.to_string();
}

// Standard input replaced by a pipe that a thread keeps pressing Enter into: keys during the flow
// are dropped, the first one after it confirms.
class PressingEnter {
 public:
  // Descriptor 0 is replaced for the whole process, so this object must exist before the dialog
  // starts reading and outlive it. The original is kept as a duplicate, and after dup2 the pipe's
  // read end is held by descriptor 0 alone.
  PressingEnter() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    write_ = fds[1];
    // Started last, because the thread uses write_ as soon as it runs.
    thread_ = std::thread([this] {
      while (!stop_) {
        (void)::write(write_, "\r", 1);
        // One press would not do, as it could fall into the running flow and be dropped. At 30 ms
        // apart about 33 bytes a second go in, so the pipe does not fill up during a test.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
  }
  // The order matters: the thread is joined before write_ is closed, so it cannot write to a
  // closed descriptor, and before standard input is restored, since that closes the pipe's last
  // read end and a later write would raise SIGPIPE.
  ~PressingEnter() {
    stop_ = true;
    thread_.join();
    ::close(write_);
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
  int write_ = -1;
  // Set by the destructor's thread and read by the pressing one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Follows a chat that starts with nothing stored: the check's refresh fails, its dialog signs in,
// and the provider then reports the new account.
TEST(ChatSignInTest, AChatWithoutALoginSignsInByDeviceCode) {
  dovek_async::Runtime rt(2, 2);
  dovek_testing::TempDir dir;
  dovek_auth::testing_fakes::FakeIssuer issuer;
  // The refresher and the driver share this storage, so a login stored by the driver is there for
  // the refresher that the provider is built on.
  auto storage = std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(dir.path()));
  auto refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(
      dovek_auth::refresh::AuthRefresher::create(issuer.config(), storage, rt.blocking_executor()).value());
  auto provider = std::make_shared<const dovek_runtime::credentials::RefresherProvider>(refresher);
  // The empty opener makes the device code the preferred method, so this test opens no browser
  // flow and takes no lock on the callback ports.
  auto driver = std::make_shared<ChatAuthDriver>(issuer.config(), storage, dovek_auth::oauth::BrowserOpener{},
                                                 rt.blocking_executor());
  EXPECT_EQ(driver->preferred_method(), auth::SignInMethod::DeviceCode);
  EXPECT_EQ(driver->current_account(), std::nullopt);
  auto check = resume_loop::account_sign_in_check(refresher, provider, driver);
  ASSERT_TRUE(check.dialog);

  int out = ::open("/dev/null", O_WRONLY);
  // Drawing goes to /dev/null at a fixed 80 by 24, so no real terminal is needed; the keys come
  // through standard input instead.
  auto terminal = dovek_tui::terminal::TuiSession::headless(out, out, {.width = 80, .height = 24});
  std::optional<std::expected<std::optional<std::string>, std::string>> refreshed;
  dovek_async::block_on(rt.executor(), dovek_async::into(check.refresh(), refreshed));
  // The dereference reaches the expected inside the optional: the refresh ran and returned an
  // error, as it must without a login.
  ASSERT_FALSE(*refreshed);

  std::optional<resume_loop::DialogOutcome> outcome;
  {
    // Confined to this block, so that standard input is restored before the checks below run.
    PressingEnter enter;
    dovek_async::block_on(rt.executor(), dovek_async::into(check.dialog(*terminal), outcome));
  }
  // The session was given this descriptor, so it goes before the descriptor is closed.
  terminal.reset();
  ::close(out);
  auto* signed_in = std::get_if<resume_loop::SignedIn>(&*outcome);
  // On failure the message shows a command error's text, or "closed" for another outcome.
  ASSERT_TRUE(signed_in) << (std::holds_alternative<velmora_program::CliError>(*outcome)
                                 ? std::get<velmora_program::CliError>(*outcome).display()
                                 : "closed");
  ASSERT_TRUE(signed_in->account);
  // The login was stored, and the chat's provider now names the same account.
  auto stored = storage->load();
  // Two conditions: the load worked, and it found a login.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->access_token, "access-device");
  EXPECT_EQ(provider->signed_in_account(), signed_in->account);
  EXPECT_EQ(driver->current_account(), signed_in->account);
}

// The browser's opener waits for the desktop's launcher to exit; it runs on the pool, not on the
// loop that draws the dialog.
TEST(ChatSignInTest, TheBrowserOpenerRunsOffTheInterfaceLoop) {
  // The browser flow listens on the sign-in callback's fixed ports, which other test processes use.
  dovek_testing::CallbackPortsLock ports;
  // A single loop thread, so that the id taken below is the only one the loop can have. With two,
  // the opener could run on the loop and still show a different id.
  dovek_async::Runtime rt(1, 2);
  dovek_testing::TempDir dir;
  dovek_auth::testing_fakes::FakeIssuer issuer;
  auto storage = std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(dir.path()));
  // Written on a pool thread and read here, hence atomic. A default id belongs to no thread and
  // means that the opener has not run.
  std::atomic<std::thread::id> opened_on{};
  auto opener = [&](const std::string&) -> std::expected<void, std::string> {
    opened_on = std::this_thread::get_id();
    // Failing sends the flow on to the device code, so it can finish without anyone answering in a
    // browser.
    return std::unexpected(std::string("no launcher"));
  };
  auto driver = std::make_shared<ChatAuthDriver>(issuer.config(), storage, opener, rt.blocking_executor());
  std::thread::id loop_thread;
  // Runs a job on the loop just to learn its thread's id.
  rt.block_on([&] { loop_thread = std::this_thread::get_id(); });
  std::optional<dovek_chat::app::sign_in::FlowResult> result;
  dovek_async::block_on(rt.executor(), dovek_async::into(driver->start(auth::SignInMethod::Browser,
                                                                       dovek_chat::app::sign_in::UpdateSender(nullptr)),
                                                         result));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error();
  // Needed before the next check, which an opener that was never called would pass as well.
  EXPECT_NE(opened_on.load(), std::thread::id{});
  EXPECT_NE(opened_on.load(), loop_thread);
}

// The driver's flows against a fake issuer, each ending with the stored login and the account's
// label, or with one sentence.
class ChatDriverFlowTest : public ::testing::Test {
 protected:
  struct Flow {
    dovek_chat::app::sign_in::FlowResult result;
    std::vector<dovek_chat::app::sign_in::AccountAuthUpdate> updates;
    bool device_code() const {
      return std::ranges::any_of(
          updates, [](const auto& u) { return std::holds_alternative<dovek_chat::app::sign_in::DeviceCode>(u); });
    }
  };
  // Each call builds a new driver and queue, but over the fixture's storage and issuer, so a login
  // left by one call is still there for the next.
  [[nodiscard]] Flow sign_in(dovek_auth::oauth::BrowserOpener opener, auth::SignInMethod method) {
    ChatAuthDriver driver(issuer_.config(), storage_, std::move(opener), rt_.blocking_executor());
    auto queue = std::make_shared<dovek_chat::app::sign_in::UpdateQueue>(rt_.executor());
    std::optional<dovek_chat::app::sign_in::FlowResult> result;
    dovek_async::block_on(
        rt_.executor(), dovek_async::into(driver.start(method, dovek_chat::app::sign_in::UpdateSender(queue)), result));
    Flow flow{std::move(*result), {}};
    // The flow has ended by now, so its updates are already queued; try_receive takes them in the
    // order sent and stops when the queue is empty.
    for (dovek_chat::app::sign_in::AccountAuthUpdate u; queue->queue.try_receive(u);) flow.updates.push_back(u);
    return flow;
  }
  std::filesystem::path path() const { return dovek_testing::auth_file(dir_.path()); }
  // Needs a stored login, since it dereferences the loaded one without a check. The tokens come
  // from the arguments, so a login from the wrong flow does not match.
  std::string expected_file(const std::string& access, const std::string& refresh) const {
    auto stored = storage_->load();
    return dovek_testing::expected_login_file(**stored, issuer_.issuer(), access, refresh);
  }
  static dovek_auth::oauth::BrowserOpener broken_browser() {
    return [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("no display"); };
  }

  // The browser flow listens on the sign-in callback's fixed ports, which other test processes use.
  dovek_testing::CallbackPortsLock ports_;
  // Must stay above storage_, whose initializer calls path() and so needs dir_ to be constructed
  // already.
  dovek_testing::TempDir dir_;
  dovek_auth::testing_fakes::FakeIssuer issuer_;
  std::shared_ptr<dovek_auth::storage::TokenStorage> storage_ =
      std::make_shared<dovek_auth::storage::file::FileStorage>(path());
  // Declared last and so destroyed first, while the issuer and the storage its jobs may use still
  // exist.
  dovek_async::Runtime rt_{2, 2};
};

TEST_F(ChatDriverFlowTest, BrowserOrDeviceCodeEndsWithTheAccountLabel) {
  dovek_auth::testing_fakes::FakeBrowser browser;
  auto by_browser = sign_in(browser.opener(), auth::SignInMethod::Browser);
  ASSERT_TRUE(by_browser.result) << by_browser.result.error();
  EXPECT_EQ(by_browser.result->account, "user@example.com");
  EXPECT_FALSE(by_browser.device_code());
  EXPECT_EQ(dovek_testing::read_file(path()), expected_file("access-browser", "refresh-browser"));

  // Signed out, the user takes the device code when no browser opens; the label is the login's
  // e-mail, which sign-in fills from the other identity claims when the issuer sends none.
  ChatAuthDriver driver(issuer_.config(), storage_, broken_browser(), rt_.blocking_executor());
  std::optional<std::expected<void, std::string>> signed_out;
  dovek_async::block_on(rt_.executor(), dovek_async::into(driver.sign_out(), signed_out));
  ASSERT_TRUE(*signed_out) << signed_out->error();
  EXPECT_FALSE(std::filesystem::exists(path()));
  // The e-mail is missing from both the token's claims and the user info, so neither can supply
  // it, and the label has to come from the name.
  issuer_.id_token_claims = R"({"sub":"user-1","name":"Some One"})";
  issuer_.userinfo_body = R"({"sub":"user-1","name":"Some One"})";
  // The device code is asked for directly, so the broken opener is not called.
  auto by_device = sign_in(broken_browser(), auth::SignInMethod::DeviceCode);
  ASSERT_TRUE(by_device.result) << by_device.result.error();
  EXPECT_EQ(by_device.result->account, "Some One");
  EXPECT_TRUE(by_device.device_code());
}

// A browser sign-in where no browser opens goes on with a device code at once: the dialog moves
// from the browser's address to the code, and the login is stored as by the device code.
TEST_F(ChatDriverFlowTest, ABrowserThatCannotOpenGoesOnWithADeviceCode) {
  using dovek_chat::app::sign_in::BrowserUrl;
  using dovek_chat::app::sign_in::DeviceCode;
  using dovek_chat::app::sign_in::DeviceFlowStarted;
  // The two cases reach the fallback differently: the first opener is called and returns an error,
  // while the null one is never called and leaves the driver's preset error in place.
  const struct {
    const char* name;
    dovek_auth::oauth::BrowserOpener opener;
  } cases[] = {
      {"the launcher fails", broken_browser()},
      {"no launcher at all", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's login, so that the file compared at the end comes from this one.
    std::filesystem::remove(path());
    auto flow = sign_in(c.opener, auth::SignInMethod::Browser);
    ASSERT_TRUE(flow.result) << flow.result.error();
    EXPECT_EQ(flow.result->account, "user@example.com");
    // The exact count also rules out a repeated or extra update around the switch to the device
    // code.
    ASSERT_EQ(flow.updates.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<BrowserUrl>(flow.updates[0]));
    EXPECT_TRUE(std::holds_alternative<DeviceFlowStarted>(flow.updates[1]));
    EXPECT_TRUE(std::holds_alternative<DeviceCode>(flow.updates[2]));
    EXPECT_EQ(dovek_testing::read_file(path()), expected_file("access-device", "refresh-device"));
  }
}

// The issuer sends an e-mail but no "sub" in either answer. That would be enough for a label, but
// not for a credential, so the flow fails after the token was granted.
TEST_F(ChatDriverFlowTest, ALoginWithoutStableIdentityIsRemoved) {
  issuer_.id_token_claims = R"({"email":"user@example.com"})";
  issuer_.userinfo_body = R"({"email":"user@example.com"})";
  auto flow = sign_in(broken_browser(), auth::SignInMethod::DeviceCode);
  ASSERT_FALSE(flow.result);
  EXPECT_EQ(flow.result.error(),
            "The authentication server did not return a stable account identity. Please try again.");
  // The flow had stored the login before its identity was checked, so a missing file shows that it
  // was taken out again.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
}  // namespace dovek_chat::program::account_auth_startup
