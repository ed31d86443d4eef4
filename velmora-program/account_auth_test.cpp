// Device sign-in of the command line against a loopback fake issuer.
#include <atomic>
#include <string>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-auth/storage.h"
#include "testing/http_server.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"
#include "velmora-program/account_auth.h"

namespace velmora_program::account_auth {
namespace {

using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;

HttpResponse json(unsigned status, std::string body) {
  return HttpResponse::text(status, std::move(body), "application/json");
}

// Plays the issuer with two handlers on a local server. The handlers read the fixture's members on
// each request, so a test can set `refuse_` after construction and still change the answer.
class DeviceLoginTest : public dovek_testing::TempHomeTest {
 protected:
  DeviceLoginTest() {
    server_.on("POST", "/oauth2/device/auth", [this](const HttpRequest&) {
      if (refuse_) return json(400, R"({"error":"invalid_client"})");
      // The verification address is built from the server's own base URL, which the approval test
      // compares with the instructions it receives. The reply asks for no pause between polls.
      return json(200, R"({"device_code":"dev-code","user_code":"ABCD-EFGH","verification_uri":")" +
                           server_.base_url() + R"(/device","expires_in":60,"interval":0})");
    });
    server_.on("POST", "/oauth2/token", [this](const HttpRequest&) {
      // The old count is tested: the first poll sees 0 and is told to wait, the second sees 1 and
      // gets the tokens. A successful login therefore has to poll again after a pending answer.
      if (polls_++ == 0) return json(400, R"({"error":"authorization_pending"})");
      // Three parts joined by dots, as in a JWT; the middle one carries the `sub` and email
      // claims.
      std::string id = "eyJhbGciOiJub25lIn0." +
                       dovek_auth::pkce::base64url(R"({"sub":"user-1","email":"user@example.com"})") + ".sig";
      return json(200, R"({"access_token":"access-device","refresh_token":"refresh-device","expires_in":3600,)"
                       R"("token_type":"bearer","id_token":")" +
                           id + "\"}");
    });
  }

  [[nodiscard]] std::expected<dovek_auth::token::StoredToken, dovek_auth::AuthError> login(
      ProgressChannel::Sender progress) {
    auto storage = std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(state_root()));
    auto config = dovek_auth::oauth::OAuthConfig::for_main_account(server_.base_url(), "velmora-api");
    // Blocks the test thread until the coroutine has finished, so whatever it sent is already
    // queued when login returns.
    return dovek_async::spawn(rt_.executor(), device_login(config, storage, progress, rt_.blocking_executor())).wait();
  }

  dovek_testing::HttpServer server_;
  dovek_async::Runtime rt_{2, 2};
  bool refuse_ = false;
  // Atomic, as the handler counts while the test body reads from its own thread.
  std::atomic<int> polls_{0};
};

TEST_F(DeviceLoginTest, InstructionsThenApproval) {
  auto [tx, rx] = ProgressChannel::open();
  auto token = login(tx);
  ASSERT_TRUE(token.has_value()) << token.error().to_string();
  EXPECT_EQ(token->access_token, "access-device");
  EXPECT_TRUE(std::filesystem::exists(dovek_testing::auth_file(state_root())));
  auto m = rx.try_receive();
  ASSERT_TRUE(m.has_value());
  const auto& ins = std::get<dovek_auth::device::DeviceInstructions>(m->value);
  EXPECT_EQ(ins.user_code, "ABCD-EFGH");
  EXPECT_EQ(ins.verification_uri, server_.base_url() + "/device");
  // The pending poll adds no message of its own: one login queues one message.
  EXPECT_FALSE(rx.try_receive().has_value());
}

TEST_F(DeviceLoginTest, NobodyReadingProgressStillSignsIn) {
  // The pair is a temporary, so its Receiver is destroyed as the lambda returns and the channel is
  // closed before the login begins.
  auto tx = [] { return ProgressChannel::open().first; }();
  auto token = login(tx);
  ASSERT_TRUE(token.has_value()) << token.error().to_string();
  // Confirms that the channel was closed, so the login above did run without a reader.
  EXPECT_FALSE(tx.send({}));
}

TEST_F(DeviceLoginTest, RefusedAuthorizationSendsNoInstructions) {
  refuse_ = true;
  auto [tx, rx] = ProgressChannel::open();
  auto token = login(tx);
  ASSERT_FALSE(token.has_value());
  EXPECT_FALSE(rx.try_receive().has_value());
  // The refusal ends the flow at the first request; the token endpoint is not asked.
  EXPECT_EQ(polls_.load(), 0);
}

}  // namespace
}  // namespace velmora_program::account_auth
