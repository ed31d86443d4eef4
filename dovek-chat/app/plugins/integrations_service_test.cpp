/*
 * Runs an IntegrationsService the way the chat would, once with no refresher and once with a saved
 * login, and blocks on each answer. The second test links the parts in order: a fake issuer grants
 * a login, file storage under the temporary home keeps it, a refresher reads that storage, and the
 * service sends its calls to a fake gRPC server. What the server recorded shows which token and
 * organization went out.
 */
#include "dovek-chat/app/plugins/integrations_service.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-auth/error.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-chat/app/account/chat_account.h"
#include "dovek-chat/app/plugins/integrations.h"
#include "formats/protobuf.h"
#include "plugins-protocol/v1/plugins.h"
#include "testing/block_on.h"
#include "testing/grpc_server.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::plugins::integrations_service {
namespace {

class IntegrationsServiceTest : public dovek_testing::TempHomeTest {
 protected:
  // The state directory has to exist before a test saves a login file under it.
  IntegrationsServiceTest() { std::filesystem::create_directories(state_root()); }
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt_.executor(), std::move(op));
  }

  // As a fixture member the runtime outlives the services and refreshers that a test body builds
  // on its executors.
  dovek_async::Runtime rt_{2, 2};
};

// Without the account's refresher there is no token.
TEST_F(IntegrationsServiceTest, WithoutALogin) {
  // The config stays at its defaults and names no plugin service, so the expected error also shows
  // that the missing login is what gets reported.
  const IntegrationsService service(std::make_shared<const dovek_config::Config>(), nullptr,
                                    std::make_shared<const account::chat_account::ChatAccount>("label", nullptr),
                                    rt_.blocking_executor());
  auto listed = run(service.run(dovek_tui::integrations_dialog::ListAction{}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), dovek_auth::error::AuthError::not_logged_in().to_string());
}

// With a login, the integrations go to the configured plugin service for the configured
// organization with the chat account's token.
TEST_F(IntegrationsServiceTest, WithTheChatsLogin) {
  namespace pv1 = dovek_plugins_protocol::v1;
  // Declared first and so destroyed last, after the refresher that was created from its config.
  dovek_auth::testing_fakes::FakeIssuer issuer;
  auto storage = std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(state_root()));
  auto t = issuer.fresh_login("access-1", "refresh-1");
  // Saved before the refresher is created over the same storage; a failed save ends the test here
  // and not in a confusing token error later.
  ASSERT_TRUE(storage->save(t));
  auto refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(
      *dovek_auth::refresh::AuthRefresher::create(issuer.config(), storage, rt_.blocking_executor()));

  dovek_testing::GrpcServer plugins;
  plugins.on("/velmora.plugins.v1.Plugins/List", [](const dovek_testing::GrpcCall&) {
    return dovek_testing::GrpcReply::ok(dovek_formats::protobuf::encode(pv1::ListResponse{}));
  });
  plugins.on("/velmora.plugins.v1.Plugins/Catalog", [](const dovek_testing::GrpcCall&) {
    pv1::CatalogResponse r;
    r.organization_id = "org";
    return dovek_testing::GrpcReply::ok(dovek_formats::protobuf::encode(r));
  });
  dovek_config::Config config;
  config.integrations = dovek_config::IntegrationsConfig{.organization = "org", .connections_url = plugins.base_url()};
  // The account id comes from the login just issued, so the chat's account and the stored token
  // agree.
  const IntegrationsService service(
      std::make_shared<const dovek_config::Config>(std::move(config)), refresher,
      std::make_shared<const account::chat_account::ChatAccount>(*t.account_id(), nullptr), rt_.blocking_executor());

  auto listed = run(service.run(dovek_tui::integrations_dialog::ListAction{}));
  ASSERT_TRUE(listed) << listed.error();
  // No installations and no packages give no rows, yet the footer is still filled in.
  EXPECT_TRUE(listed->entries.empty());
  EXPECT_EQ(listed->footer, std::string(dovek_chat::app::plugins::integrations::kFooter));
  auto calls = plugins.calls();
  // Exactly two calls: the token is accepted at first use, so List is not repeated, and one
  // Catalog page is enough.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/velmora.plugins.v1.Plugins/List");
  EXPECT_EQ(calls[0].header("authorization"), "Bearer access-1");
  EXPECT_EQ(dovek_formats::protobuf::decode<pv1::ListRequest>(calls[0].message())->organization_id, "org");
}

}  // namespace
}  // namespace dovek_chat::app::plugins::integrations_service
