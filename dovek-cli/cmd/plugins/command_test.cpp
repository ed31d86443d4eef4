#include "dovek-cli/cmd/plugins/command.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-runtime/credentials.h"
#include "testing/fake_plugin_service.h"
#include "testing/plugin_packages.h"
#include "testing/temp_home.h"

namespace velmora::cmd::plugins {
namespace {

class PluginsCommandTest : public ::testing::Test {
 protected:
  PluginsCommandTest() {
    auto config = dovek_config::Config::from_toml("[development]\nauth_issuer = \"" + issuer_.issuer() +
                                                  "\"\nauth_audience = \"velmora-api\"\nmanaged_agents_url = \"" +
                                                  service_.url() + "\"\n");
    EXPECT_TRUE(config) << config.error().to_string();
    config_ = std::move(*config);
    storage_ = std::make_shared<dovek_auth::storage::file::FileStorage>(state_.path() / "auth.json");
    EXPECT_TRUE(storage_->save(issuer_.fresh_login("access-0", "refresh-0")));
  }
  std::expected<std::string, velmora_program::CliError> run(velmora_program::PluginsCommand command,
                                                            std::optional<std::string> organization = {}) {
    auto refresher = dovek_auth::refresh::AuthRefresher::create(dovek_runtime::auth::oauth_config(config_), storage_,
                                                                rt_.blocking_executor());
    EXPECT_TRUE(refresher);
    auto paths = dovek_config::paths::Paths::from_root(state_.path()).value();
    PluginsInputs in{.config = &config_,
                     .paths = &paths,
                     .env = dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, {}),
                     .cwd = state_.path(),
                     .refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*refresher)),
                     .blocking = std::make_shared<const dovek_async::Executor>(rt_.blocking_executor()),
                     .channel = {}};
    return dovek_async::spawn(
               rt_.executor(),
               plugins::run(velmora_program::PluginArgs{std::move(organization), std::move(command)}, std::move(in)))
        .wait();
  }
  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir state_;
  dovek_auth::testing_fakes::FakeIssuer issuer_;
  dovek_testing::FakePluginService service_;
  dovek_config::Config config_;
  std::shared_ptr<dovek_auth::storage::file::FileStorage> storage_;
};

TEST_F(PluginsCommandTest, ListsOneEscapedRecordPerLine) {
  auto empty = run({velmora_program::PluginsCommand::List{}});
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, "") << "an organization without plugins prints nothing";

  auto tabbed = dovek_testing::plugin_packages::package({.plugin_id = "acme/k\tit"});
  service_.admit(tabbed);
  service_.install(tabbed.plugin_id, tabbed.revision);
  auto listed = run({velmora_program::PluginsCommand::List{}});
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, "acme/k\\tit\t" + tabbed.revision + "\t1\n");
  auto catalog = run({velmora_program::PluginsCommand::Catalog{}});
  ASSERT_TRUE(catalog) << catalog.error().display();
  EXPECT_EQ(*catalog, "acme/k\\tit\t" + tabbed.revision + "\t1\n");
}

TEST_F(PluginsCommandTest, InstallsInspectsAndUninstalls) {
  auto kit = dovek_testing::plugin_packages::package({});
  service_.admit(kit);
  auto installed = run({velmora_program::PluginsCommand::Install{kit.plugin_id, kit.revision, 0}});
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(*installed, kit.plugin_id + "\t" + kit.revision + "\t1\n");
  auto inspected = run({velmora_program::PluginsCommand::Inspect{kit.plugin_id}});
  ASSERT_TRUE(inspected) << inspected.error().display();
  EXPECT_EQ(*inspected,
            kit.plugin_id + "\t" + kit.revision + "\t" + std::to_string(kit.files.size()) + " verified resources\n");
  // The line names the plugin as the command line gave it.
  auto removed = run({velmora_program::PluginsCommand::Uninstall{kit.plugin_id, 1}});
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, "acme/kit uninstalled\n");
}

// Unauthenticated is answered once more with a fresh token; no other refusal is.
TEST_F(PluginsCommandTest, RetriesOnceAfterUnauthenticated) {
  service_.fail("List", kUnauthenticated);
  auto refused = run({velmora_program::PluginsCommand::List{}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(service_.count("List"), 2u);
  EXPECT_EQ(issuer_.refresh_count(), 1);

  service_.fail("List", 7);
  auto forbidden = run({velmora_program::PluginsCommand::List{}});
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(service_.count("List"), 3u);
  EXPECT_EQ(issuer_.refresh_count(), 1);
  EXPECT_NE(forbidden.error().display(), refused.error().display());
}

TEST_F(PluginsCommandTest, ALoginWithoutAccountIdentityCallsNothing) {
  auto login = issuer_.fresh_login("access-0", "refresh-0");
  login.subject.reset();
  ASSERT_TRUE(storage_->save(login));
  auto r = run({velmora_program::PluginsCommand::List{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "login has no stable account identity");
  EXPECT_TRUE(service_.methods().empty());
}

}  // namespace
}  // namespace velmora::cmd::plugins
