/*
 * Runs the catalogue against two fake servers, one as the gateway and one as a custom provider
 * named "a-local", and checks both the resulting ids and the requests and token asks behind them.
 * The fixture fills the configuration, the account driver and the credentials with matching
 * values; a test then changes one of them and calls catalogue(). That order matters for the
 * configuration, which is copied at that call, while the driver and the credentials are shared and
 * can be changed or read afterwards.
 */
#include "dovek-chat/app/models/model_catalogue.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/error.h"
#include "testing/block_on.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::models::model_catalogue {
namespace {

using dovek_runtime::credentials::AccessCredential;
using dovek_testing::GatewayReply;

// Hands out "token-<n>" for the account, counting the asks and the stale tokens given.
class CountingCredentials final : public dovek_runtime::credentials::CredentialProvider {
 public:
  explicit CountingCredentials(std::string account) : account_(std::move(account)) {}
  dovek_async::Async<std::expected<AccessCredential, dovek_runtime::Error>> credential(
      std::optional<std::string> stale) const override {
    // The ask is recorded before the token is named, so the first token is "token-1" and the
    // number follows the size of stales. Clearing stales therefore restarts the numbering as well.
    stales.push_back(stale);
    co_return AccessCredential{.token = "token-" + std::to_string(stales.size()), .account = account_};
  }
  dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>{};
  }
  std::optional<std::string> signed_in_account() const override { return account_; }
  mutable std::vector<std::optional<std::string>> stales;

 private:
  std::string account_;
};

// Reports whatever account a test puts in its public field; the sign-in flow is only stubbed,
// since the catalogue asks the driver for nothing but the current account.
class NamedDriver final : public account::account_auth::AccountAuthDriver {
 public:
  account::account_auth::SignInMethod preferred_method() const override {
    return account::account_auth::SignInMethod::DeviceCode;
  }
  dovek_async::Async<account::account_auth::FlowResult> start(account::account_auth::SignInMethod,
                                                              account::account_auth::UpdateSender) override {
    co_return account::account_auth::FlowResult(std::unexpected(std::string("unused")));
  }
  dovek_async::Async<std::expected<void, std::string>> sign_out() override {
    co_return std::expected<void, std::string>{};
  }
  std::optional<std::string> current_account() const override { return account; }
  std::optional<std::string> account;
};

class ModelCatalogueTest : public dovek_testing::TempHomeTest {
 protected:
  // The gateway lists both hidden ids and one visible model, so a missing filter shows up in the
  // ids. The driver and the credentials name the same account, without which no gateway request
  // would be made.
  ModelCatalogueTest() {
    config_.development.api_url = gateway_.base_url();
    gateway_.set_models_body(R"({"data":[{"id":"chat-model-fast"},{"id":"chat-model-smart"},{"id":"gpt-5.2"}]})");
    config_.model_providers["a-local"] = {dovek_config::ModelProviderKind::Ollama, local_.base_url()};
    local_.set_models_body(R"({"data":[{"id":"llama"}]})");
    driver_->account = "iss\nuser-1";
    auth_ = std::make_shared<CountingCredentials>("iss\nuser-1");
  }
  std::vector<std::string> ids(const std::vector<velmora_program::provider_models::ModelEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.provider + "/" + e.id);
    return out;
  }

  // Takes a copy of config_, so edits to it must come before this call to have an effect.
  std::unique_ptr<ModelCatalogue> catalogue() {
    return std::make_unique<ModelCatalogue>(std::make_shared<const dovek_config::Config>(config_), auth_, driver_,
                                            rt_.blocking_executor());
  }
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt_.executor(), std::move(op));
  }

  // Declared first and so destroyed last, after the other members of the fixture.
  dovek_async::Runtime rt_{2, 2};
  std::shared_ptr<NamedDriver> driver_ = std::make_shared<NamedDriver>();
  dovek_testing::FakeGateway gateway_;
  dovek_testing::FakeGateway local_;
  dovek_config::Config config_;
  std::shared_ptr<CountingCredentials> auth_;
};

TEST_F(ModelCatalogueTest, TheGatewaysModelsLessTheHiddenOnesThenTheReachableProviders) {
  auto d = catalogue();
  auto listed = run(d->picker_models());
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"velmora/gpt-5.2", "a-local/llama"}));
  // A single request shows that one picker_models call reads the gateway's listing once, with the
  // first token handed out.
  auto asked = gateway_.requests_to("/v1/models");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), std::optional<std::string>("Bearer token-1"));
}

TEST_F(ModelCatalogueTest, ARefusedTokenIsRenewedOnce) {
  // The queued 401 answers the first request only; the second gets the body set in the fixture.
  // The asks are then nullopt for the first token and "token-1" for its replacement.
  gateway_.push_models(GatewayReply::error(401, "{}"));
  auto d = catalogue();
  auto listed = run(d->picker_models());
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"velmora/gpt-5.2", "a-local/llama"}));
  EXPECT_EQ(auth_->stales, (std::vector<std::optional<std::string>>{std::nullopt, "token-1"}));
  EXPECT_EQ(gateway_.requests_to("/v1/models").size(), 2u);

  // Refused twice: the gateway's models are left out, and no third request is made.
  auth_->stales.clear();
  gateway_.push_models(GatewayReply::error(401, "{}"));
  gateway_.push_models(GatewayReply::error(401, "{}"));
  listed = run(d->picker_models());
  EXPECT_EQ(auth_->stales.size(), 2u);
  // The fake gateway's count runs on from above: two earlier requests plus two here make 4,
  // whereas stales was cleared and holds just the 2 new asks.
  EXPECT_EQ(gateway_.requests_to("/v1/models").size(), 4u);
  // The checks are kept to what must hold without the gateway's listing: no hidden id appears, and
  // the custom provider's model still comes last.
  for (const auto& id : ids(listed)) {
    EXPECT_NE(id, "velmora/chat-model-fast");
    EXPECT_NE(id, "velmora/chat-model-smart");
  }
  EXPECT_EQ(ids(listed).back(), "a-local/llama");
}

TEST_F(ModelCatalogueTest, AnUnreachableProviderIsLeftOutWithoutAnError) {
  // Nothing listens there.
  config_.model_providers["a-local"].base_url = "http://127.0.0.1:9";
  auto d = catalogue();
  auto listed = run(d->picker_models());
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"velmora/gpt-5.2"}));
}

TEST_F(ModelCatalogueTest, NoAccountOrAnotherAccountLeavesTheGatewayOut) {
  // With no account the catalogue stops before asking for a credential, hence 0 asks. With
  // "someone" it asks once, finds that the token belongs to "iss\nuser-1" and stops there, so the
  // gateway sees no request in either case.
  for (std::optional<std::string> account : {std::optional<std::string>(), std::optional<std::string>("someone")}) {
    driver_->account = account;
    auth_->stales.clear();
    auto d = catalogue();
    auto listed = run(d->picker_models());
    EXPECT_EQ(auth_->stales.size(), account ? 1u : 0u);
    EXPECT_TRUE(gateway_.requests_to("/v1/models").empty());
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(ids(listed).back(), "a-local/llama");
    for (const auto& id : ids(listed)) {
      EXPECT_NE(id, "velmora/chat-model-fast");
      EXPECT_NE(id, "velmora/chat-model-smart");
    }
  }
}

}  // namespace
}  // namespace dovek_chat::app::models::model_catalogue
