/*
 * Checks how credentials are built and compared, and runs RefresherProvider over a real file
 * storage in a temporary folder. Logins are made by a helper and saved directly, so no sign-in
 * takes place. The provider tests start each coroutine on the fixture's runtime and block until it
 * is done.
 */
#include "dovek-runtime/credentials.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_runtime::credentials {
namespace {

using dovek_auth::token::StoredToken;

// `expires_in` counts seconds from now, and the sum is done in signed numbers so that a negative
// value can mean a login already expired. Without a subject the login has no stable account; an
// empty `refresh` leaves the refresh token unset.
StoredToken login(std::optional<std::string> subject, int64_t expires_in, std::string refresh = "") {
  StoredToken t;
  t.access_token = "access-0";
  if (!refresh.empty()) t.refresh_token = refresh;
  auto now = dovek_auth::token::now();
  t.expires_at = {uint64_t(int64_t(now.secs_since_epoch) + expires_in), 0};
  t.issuer = "http://127.0.0.1:9";
  t.audience = "agent-api";
  t.subject = std::move(subject);
  return t;
}

TEST(AccessCredential, IdentityIsRequiredAndCompared) {
  EXPECT_EQ(AccessCredential::create(" \n", "acct").error().to_string(),
            "stored login has no stable account identity; sign in again");
  // U+3000 is the ideographic space: blank goes beyond ASCII white space.
  EXPECT_EQ(AccessCredential::create("tok", "\u3000").error().person_sentence(),
            "Authentication expired. Run velmora login.");
  auto c = AccessCredential::create(" tok ", "iss\nsub").value();
  EXPECT_EQ(c.token, " tok ");
  EXPECT_FALSE(c.expires_at);
  // for_account consumes its credential, so each check works on a copy and `c` stays usable.
  EXPECT_EQ(AccessCredential(c).for_account("iss\nsub").value(), " tok ");
  // The comparison is exact, so a difference in case alone is another account.
  EXPECT_EQ(AccessCredential(c).for_account("iss\nSUB").error().to_string(),
            "stored login changed accounts; start a new session");

  EXPECT_EQ(credential_of(login(std::nullopt, 3600)).error().to_string(),
            "stored login has no stable account identity; sign in again");
  auto from_login = credential_of(login("user-1", 3600)).value();
  // The account is the issuer and the subject joined by a line feed, which makes equal subjects of
  // two issuers different accounts.
  EXPECT_EQ(from_login.account, "http://127.0.0.1:9\nuser-1");
  EXPECT_TRUE(from_login.expires_at);
  EXPECT_EQ(auth::token_for_account(login("user-1", 3600), "http://127.0.0.1:9\nuser-2").error().to_string(),
            "stored login changed accounts; start a new session");
  EXPECT_EQ(auth::token_for_account(login("user-1", 3600), "http://127.0.0.1:9\nuser-1").value(), "access-0");
}

TEST(AuthConfig, IssuerAndAudienceFromDevelopmentSettings) {
  auto config = dovek_config::Config::default_config();
  config.development.auth_issuer = "http://127.0.0.1:5/";
  config.development.auth_audience = "aud";
  auto o = auth::oauth_config(config);
  EXPECT_EQ(o.issuer, "http://127.0.0.1:5/");
  EXPECT_EQ(o.audience, "aud");
}

// Members are declared in the order they depend on each other: the storage needs the folder, the
// provider needs the storage and the runtime. They are destroyed in reverse, so the provider goes
// first.
class RefresherProviderTest : public ::testing::Test {
 protected:
  RefresherProviderTest()
      : rt_(1, 1),
        storage_(std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(tmp_.path()))),
        provider_(std::make_shared<const dovek_auth::refresh::AuthRefresher>(
            dovek_auth::refresh::AuthRefresher::create(
                dovek_auth::oauth::OAuthConfig::for_main_account("http://127.0.0.1:9", "agent-api"), storage_,
                rt_.blocking_executor())
                .value())) {}
  template <class T>
  T run(dovek_async::Async<T> task) {
    return dovek_async::spawn(rt_.executor(), std::move(task)).wait();
  }

  dovek_testing::TempDir tmp_;
  dovek_async::Runtime rt_;
  std::shared_ptr<dovek_auth::storage::file::FileStorage> storage_;
  RefresherProvider provider_;
};

TEST_F(RefresherProviderTest, HandsOutTheStoredLoginWhileItIsNotDue) {
  // Nothing has been saved yet, so there is no account to report.
  EXPECT_FALSE(provider_.signed_in_account());
  // With an hour left the login is not due, so the stored token comes back unchanged.
  ASSERT_TRUE(storage_->save(login("user-1", 3600)));
  auto c = run(provider_.credential(std::nullopt));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->token, "access-0");
  EXPECT_EQ(c->account, "http://127.0.0.1:9\nuser-1");
  EXPECT_EQ(provider_.signed_in_account(), "http://127.0.0.1:9\nuser-1");
  EXPECT_TRUE(run(provider_.drain()));

  // Overwrites the login behind the same provider. The changed answers below show that it goes by
  // what is stored now and does not hold on to the earlier identity.
  ASSERT_TRUE(storage_->save(login(std::nullopt, 3600)));
  EXPECT_EQ(run(provider_.credential(std::nullopt)).error().to_string(),
            "stored login has no stable account identity; sign in again");
  EXPECT_FALSE(provider_.signed_in_account());
}

TEST_F(RefresherProviderTest, RefusedTokenWithoutRefreshTokenFails) {
  ASSERT_TRUE(storage_->save(login("user-1", 3600)));
  // The refused token is the stored one and has an hour left, but naming it as stale forces a
  // refresh, which cannot work without a refresh token.
  auto c = run(provider_.credential(std::string("access-0")));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Error::Kind::Auth);
  EXPECT_EQ(c.error().to_string(), "refresh failed: no refresh_token in stored credentials");
  // The failure has already reached the caller above, so drain() has none left to report.
  EXPECT_TRUE(run(provider_.drain()));
}

}  // namespace
}  // namespace dovek_runtime::credentials
