/*
 * Checks the table text as a pure function against literal strings, then runs the whole command
 * against a fake gateway and a fake token issuer. The fixture writes a configuration that points
 * at both fakes and stores a login, and its run() executes the command's task on a real runtime
 * and blocks for the result. Gateway replies queued by a test are used up first; after them the
 * standing models body answers.
 */
#include "dovek-cli/cmd/models/command.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-runtime/credentials.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"

namespace velmora::cmd::models {
namespace {

using dovek_core::gateway::models::Model;

Model model(std::string id, std::string owner, std::vector<std::string> levels = {},
            std::optional<std::string> effort = std::nullopt) {
  Model m;
  m.id = std::move(id);
  m.owned_by = std::move(owner);
  m.reasoning_levels = std::move(levels);
  m.default_reasoning_effort = std::move(effort);
  return m;
}

TEST(ModelsTable, ColumnsAreAsWideAsTheirLongestText) {
  // The first column is at least 8 wide and is followed by a gap of 2, so the 5 letters of MODEL
  // get 5 spaces. The 17 characters of a-very-long-model widen it to 17 + 2 = 19. The last column
  // is not padded.
  EXPECT_EQ(table({}), "MODEL     OWNER\n");
  EXPECT_EQ(table({model("abc", "x")}), "MODEL     OWNER\nabc       x\n");
  EXPECT_EQ(table({model("a-very-long-model", "velmora")}), "MODEL              OWNER\na-very-long-model  velmora\n");
  // One model with levels puts every row in four columns.
  EXPECT_EQ(table({model("abc", "x", {"low", "medium", "high"}, "medium"), model("plain", "someone")}),
            "MODEL     OWNER    REASONING        DEFAULT\n"
            "abc       x        low,medium,high  medium\n"
            "plain     someone  -                \n");
  // A default effort without levels is also enough to bring up the two extra columns; missing
  // levels show as a dash, while a missing default stays blank.
  EXPECT_EQ(table({model("abc", "x", {}, "low")}),
            "MODEL     OWNER  REASONING  DEFAULT\n"
            "abc       x      -          low\n");
}

// The gateway's texts reach a terminal: their controls are shown as escapes, each row stays one
// line, and the columns are as wide as what is shown.
TEST(ModelsTable, TheGatewaysControlsAreShownAsEscapes) {
  // Widths count the escaped text: the first id is shown in 12 characters, so OWNER starts after
  // 14.
  EXPECT_EQ(table({model("e\x1b[31mvil", "o\x1b]0;t\x07wn"), model("two\nlines", "x")}),
            "MODEL         OWNER\n"
            "e\\x1b[31mvil  o\\x1b]0;t\\x07wn\n"
            "two\\nlines    x\n");
  EXPECT_EQ(table({model("m", "x", {"low\x1b[2J", "high"}, "hi\rgh")}),
            "MODEL     OWNER  REASONING        DEFAULT\n"
            "m         x      low\\x1b[2J,high  hi\\rgh\n");
}

class ModelsCommandTest : public ::testing::Test {
 protected:
  ModelsCommandTest() {
    auto config =
        dovek_config::Config::from_toml("[development]\napi_url = \"" + gateway_.base_url() + "\"\nauth_issuer = \"" +
                                        issuer_.issuer() + "\"\nauth_audience = \"velmora-api\"\n");
    EXPECT_TRUE(config) << config.error().to_string();
    config_ = std::move(*config);
    storage_ = std::make_shared<dovek_auth::storage::file::FileStorage>(state_.path() / "auth.json");
    EXPECT_TRUE(storage_->save(issuer_.fresh_login("access-0", "refresh-0")));
    gateway_.set_models_body(R"({"object":"list","data":[{"id":"abc","owned_by":"x"}]})");
  }
  // Each call builds a new refresher over the same storage_, so a login refreshed in one call
  // reaches the next through the stored file and not through memory.
  std::expected<std::string, velmora_program::CliError> run() {
    auto refresher = dovek_auth::refresh::AuthRefresher::create(dovek_runtime::auth::oauth_config(config_), storage_,
                                                                rt_.blocking_executor());
    EXPECT_TRUE(refresher);
    auto shared = std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*refresher));
    // The qualification is needed: a plain run would name this member function.
    return dovek_async::spawn(rt_.executor(), models::run(config_, shared, rt_.blocking_executor())).wait();
  }
  // Declared first and so destroyed last, after the fakes and the storage that its tasks use.
  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir state_;
  dovek_testing::FakeGateway gateway_;
  dovek_auth::testing_fakes::FakeIssuer issuer_;
  dovek_config::Config config_;
  std::shared_ptr<dovek_auth::storage::file::FileStorage> storage_;
};

TEST_F(ModelsCommandTest, AnExpiredTokenIsRefreshedOnce) {
  // One refusal is queued, so the repeated request gets the standing body.
  gateway_.push_models(dovek_testing::GatewayReply::error(401, R"({"error":"expired"})"));
  auto listed = run();
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, "MODEL     OWNER\nabc       x\n");
  EXPECT_EQ(issuer_.refresh_count(), 1);
  auto asked = gateway_.requests_to("/v1/models");
  ASSERT_EQ(asked.size(), 2u);
  // Different headers show that the retry carried the new token and did not just repeat the
  // request.
  EXPECT_NE(asked[1].header("authorization"), asked[0].header("authorization"));

  // A second refusal is the answer; another kind of failure is not retried.
  gateway_.push_models(dovek_testing::GatewayReply::error(401, R"({"error":"expired"})"));
  // With exactly two refusals queued, a third request would get the standing body and succeed,
  // which the failure expected below rules out.
  gateway_.push_models(dovek_testing::GatewayReply::error(401, R"({"error":"expired"})"));
  auto refused = run();
  EXPECT_FALSE(refused) << *refused;
  EXPECT_EQ(issuer_.refresh_count(), 2);
  EXPECT_EQ(gateway_.requests_to("/v1/models").size(), 4u);
  // Here too a retry would succeed, so the failure shows that a 400 is final.
  gateway_.push_models(dovek_testing::GatewayReply::error(400, R"({"error":"bad"})"));
  EXPECT_FALSE(run());
  EXPECT_EQ(issuer_.refresh_count(), 2);
}

}  // namespace
}  // namespace velmora::cmd::models
