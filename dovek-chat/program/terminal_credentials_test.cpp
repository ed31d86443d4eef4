/*
 * Drives credential() with a real refresher over a token file and with an interface played by the
 * fixture. attach() opens an event channel and sets the scripted answer; call() runs the provider
 * beside a loop that answers dialog requests, and ends by detaching the link and dropping the
 * receiver, so a test attaches again before each call that should find an interface. The
 * refresher's issuer cannot be reached, so results depend on the stored login, the stale token
 * passed in and the scripted answer.
 */
#include "dovek-chat/program/terminal_credentials.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "dovek-auth/error.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-runtime/error.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_chat::program::terminal_credentials {
namespace {

namespace auth = dovek_chat::app::account::account_auth;
using dovek_runtime::credentials::AccessCredential;
using Got = std::expected<AccessCredential, dovek_runtime::Error>;

// The link needs some driver to carry, but the fixture answers requests through their reply
// channel and does not start a flow. If one were started, it would fail with "unused".
struct UnusedDriver final : dovek_chat::app::account::account_auth::AccountAuthDriver {
  dovek_chat::app::account::account_auth::SignInMethod preferred_method() const override {
    return auth::SignInMethod::DeviceCode;
  }
  dovek_async::Async<dovek_chat::app::account::account_auth::FlowResult> start(
      dovek_chat::app::account::account_auth::SignInMethod,
      dovek_chat::app::account::account_auth::UpdateSender) override {
    co_return dovek_chat::app::account::account_auth::FlowResult(std::unexpected(std::string("unused")));
  }
  dovek_async::Async<std::expected<void, std::string>> sign_out() override {
    co_return std::expected<void, std::string>{};
  }
  std::optional<std::string> current_account() const override { return std::nullopt; }
};

class TerminalCredentialsTest : public ::testing::Test {
 protected:
  TerminalCredentialsTest() {
    storage_ = std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(dir_.path()));
    // Nothing listens on the issuer's port.
    refresher_ = std::make_shared<const dovek_auth::refresh::AuthRefresher>(
        dovek_auth::refresh::AuthRefresher::create(
            dovek_auth::oauth::OAuthConfig::for_main_account("http://127.0.0.1:9", "velmora-api"), storage_,
            rt_.blocking_executor())
            .value());
    // The link exists but is empty, so until attach() runs the provider sees no interface.
    link_ = std::make_shared<UiLink>();
  }

  // Stores a login that expires `expires_in` seconds from now; a negative number gives one already
  // expired, so -10 means ten seconds ago. The sum is done in signed arithmetic because of that.
  // Issuer and audience repeat the values given to the refresher's configuration.
  void store_login(int64_t expires_in) {
    dovek_auth::token::StoredToken t;
    t.access_token = "access-0";
    t.refresh_token = "refresh-0";
    t.expires_at = {uint64_t(int64_t(dovek_auth::token::now().secs_since_epoch) + expires_in), 0};
    t.issuer = "http://127.0.0.1:9";
    t.audience = "velmora-api";
    t.subject = "user-1";
    ASSERT_TRUE(storage_->save(t));
  }

  // Attaches an interface that answers each dialog request with `answer`; counts the requests.
  void attach(std::optional<dovek_chat::app::account::account_auth::AccountAuthSuccess> answer) {
    auto [tx, rx] = app::event::channel();
    // The sender is moved into the link and no copy is kept here. That matters for call(): its
    // loop can end only when the last sender is gone.
    link_->attach(std::move(tx), std::make_shared<UnusedDriver>());
    rx_ = std::make_unique<app::event::AppEventReceiver>(std::move(rx));
    answer_ = std::move(answer);
  }

  // The call, with the interface's loop serving dialog requests beside it.
  Got call(std::optional<std::string> stale) {
    // Built per call on the shared refresher and link, so nothing carries over between calls
    // except what those two hold.
    TerminalCredentials provider(refresher_, link_);
    std::optional<Got> out;
    // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame. Both
    // lambdas are therefore named locals that outlive block_on; calling a temporary one would
    // leave the captures dangling.
    auto ask = [&]() -> dovek_async::Async<void> {
      auto op = provider.credential(stale);
      // The provider's own copy of the sender is destroyed when its coroutine finishes, so the
      // detach that follows really does release the last one.
      out.emplace(co_await std::move(op));
      // The last sender goes: the interface's loop sees the end of its events.
      link_->detach();
    };
    auto serve = [this]() -> dovek_async::Async<void> {
      while (true) {
        auto next = rx_->recv();
        auto e = co_await std::move(next);
        // An empty receive means the channel has closed, which is the loop's only way out.
        if (!e) co_return;
        if (auto* r = std::get_if<dovek_chat::app::account::account_auth::AccountDialogRequest>(&*e)) {
          ++dialogs_;
          purposes_.push_back(r->purpose);
          // answer_ is kept for further requests, so a second dialog in the same call would be
          // answered too and show up in the count.
          r->reply.send(answer_);
        } else if (std::holds_alternative<dovek_chat::app::account::account_auth::AccountChanged>(*e)) {
          ++changed_events_;
        }
      }
    };
    // Both coroutines have to finish before all_of returns. Without a receiver only the call runs,
    // since the loop would dereference a null rx_.
    if (rx_) dovek_async::block_on(rt_.executor(), dovek_async::all_of(ask(), serve()));
    else dovek_async::block_on(rt_.executor(), ask());
    rx_.reset();
    return std::move(*out);
  }

  // Declared first and so destroyed last, after the refresher that was given its blocking
  // executor.
  dovek_async::Runtime rt_{2, 1};
  dovek_testing::TempDir dir_;
  std::shared_ptr<dovek_auth::storage::TokenStorage> storage_;
  std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher_;
  std::shared_ptr<UiLink> link_;
  std::unique_ptr<app::event::AppEventReceiver> rx_;
  std::optional<dovek_chat::app::account::account_auth::AccountAuthSuccess> answer_;
  int dialogs_ = 0;
  int changed_events_ = 0;
  std::vector<dovek_chat::app::account::account_auth::AuthPurpose> purposes_;
};

// Nothing is stored, an error that a sign-in could cure, but with no interface attached it must
// come back unchanged.
TEST_F(TerminalCredentialsTest, WithoutAnInterfaceTheRefresherFailureStands) {
  auto got = call(std::nullopt);
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().as_auth());
  EXPECT_EQ(got.error().as_auth()->kind(), dovek_auth::error::AuthError::Kind::NotLoggedIn);
}

TEST_F(TerminalCredentialsTest, DialogOutcomesDecideTheCall) {
  using dovek_chat::app::account::account_auth::AccountAuthSuccess;
  // No login is stored, so every row fails in the refresher first and reaches the dialog. The line
  // break in "iss\nuser-1" shows that the account id is passed on as it stands. Only the changed
  // account also sends an event to the interface.
  struct Case {
    const char* name;
    std::optional<AccountAuthSuccess> answer;
    std::string error;  // empty: a credential
    int changed_events;
  } cases[] = {
      {"cancelled", std::nullopt, "login was cancelled or timed out", 0},
      {"another account",
       AccountAuthSuccess{.access_token = "t", .account_id = "a", .account = "a", .account_changed = true},
       "stored login changed accounts; start a new session", 1},
      {"a token of spaces", AccountAuthSuccess{.access_token = "   ", .account_id = "a", .account = "a"},
       "stored login has no stable account identity; sign in again", 0},
      {"no account id", AccountAuthSuccess{.access_token = "t", .account_id = std::nullopt, .account = "a"},
       "stored login has no stable account identity; sign in again", 0},
      {"signed in", AccountAuthSuccess{.access_token = "fresh", .account_id = "iss\nuser-1", .account = "u"}, "", 0},
  };
  for (const auto& c : cases) {
    // The counters restart for each row but purposes_ keeps growing, so the index 0 checked after
    // the loop is the request of the first row.
    dialogs_ = changed_events_ = 0;
    attach(c.answer);
    auto got = call(std::nullopt);
    EXPECT_EQ(dialogs_, 1) << c.name;
    EXPECT_EQ(changed_events_, c.changed_events) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(got->token, "fresh");
      EXPECT_EQ(got->account, "iss\nuser-1");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(), c.error) << c.name;
    }
  }
  EXPECT_EQ(purposes_[0], auth::AuthPurpose::SignInAgain);
}

TEST_F(TerminalCredentialsTest, ANetworkFailureOffersTheDialogOnlyForARefusedToken) {
  // Due, and the issuer cannot be reached: a passing failure.
  store_login(-10);
  attach(dovek_chat::app::account::account_auth::AccountAuthSuccess{
      .access_token = "fresh", .account_id = "iss\nuser-1", .account = "u"});
  // An interface is attached, yet no dialog may open: no stale token was given and the failure is
  // a passing one, so the error is returned as it is.
  auto plain = call(std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_FALSE(needs_sign_in(plain.error()));
  EXPECT_EQ(dialogs_, 0);

  attach(dovek_chat::app::account::account_auth::AccountAuthSuccess{
      .access_token = "fresh", .account_id = "iss\nuser-1", .account = "u"});
  // "access-0" is the stored token, now handed in as stale. The failure is still not one that
  // needs a sign-in, so the stale token alone opens the dialog, and the purpose is Reconnect.
  auto stale = call(std::string("access-0"));
  ASSERT_TRUE(stale) << stale.error().to_string();
  EXPECT_EQ(dialogs_, 1);
  EXPECT_EQ(purposes_.back(), auth::AuthPurpose::Reconnect);
}

TEST_F(TerminalCredentialsTest, TheSignedInAccountIsTheStoredOne) {
  TerminalCredentials provider(refresher_, link_);
  EXPECT_EQ(provider.signed_in_account(), std::nullopt);
  store_login(3600);
  // The login was saved after the provider was built, so this also shows that the account is
  // looked up on each call and not remembered from construction.
  EXPECT_EQ(provider.signed_in_account(), refresher_->stored_account_id().value());
}

}  // namespace
}  // namespace dovek_chat::program::terminal_credentials
