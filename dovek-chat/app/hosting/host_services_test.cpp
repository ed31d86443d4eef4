/*
 * Runs the saved tier against a real config under a temporary home, and the endpoint choice
 * against a config held in memory.
 */
#include "dovek-chat/app/hosting/host_services.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "config/paths.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::hosting::host_services {
namespace {

namespace fs = std::filesystem;

class HostServicesTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
};

TEST_F(HostServicesTest, ServiceTierIsSavedUnderTheLock) {
  ASSERT_TRUE(set_service_tier(paths(), 2));
  EXPECT_EQ(dovek_config::Config::load(paths())->service_tier, dovek_config::model_options::Speed::Fast);
  EXPECT_TRUE(fs::exists(state_root() / "config.lock"));
  // Four tiers exist, so index 4 is the first one past the end.
  EXPECT_FALSE(set_service_tier(paths(), 4));
}

TEST(HostServices, ManagedAgentsEndpoint) {
  dovek_config::Config c;
  // The default is taken from an untouched config, so the test need not repeat the address. An
  // empty setting must give the same one.
  const std::string builtin = managed_agents_endpoint(c);
  EXPECT_FALSE(builtin.empty());
  c.development.managed_agents_url = "";
  EXPECT_EQ(managed_agents_endpoint(c), builtin);
  c.development.managed_agents_url = "http://127.0.0.1:9";
  EXPECT_EQ(managed_agents_endpoint(c), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace dovek_chat::app::hosting::host_services
