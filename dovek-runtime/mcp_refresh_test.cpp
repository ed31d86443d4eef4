#include "dovek-runtime/mcp_refresh.h"

#include <gtest/gtest.h>

#include "dovek-mcp/manager.h"

namespace dovek_runtime::mcp_refresh {
namespace {

TEST(ManagedConnectors, ServiceIds) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"google_drive", true},
      {"a-1", true},
      {std::string(64, 'a'), true},
      {"x", true},
      {"_drive", false},
      {"drive_", false},
      {"google__drive", false},
      {"Drive", false},
      {"drive.v2", false},
      {"", false},
      {std::string(65, 'a'), false},
      {"_", false},
      {"dr ive", false},
      {std::string("dr\0ive", 6), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_service_id(c.id), c.valid) << c.id;
}

TEST(ManagedConnectors, DisplayNamesLoseControlCharactersAndStopAt160Characters) {
  std::string long_name = std::string(100, 'a') + "\t" + std::string(100, 'b');
  EXPECT_EQ(sanitize_display_name(long_name), std::string(100, 'a') + std::string(60, 'b'));
  // U+0085 and U+007F are control characters; "é" and "€" count as one character each.
  EXPECT_EQ(sanitize_display_name("Dr\xC2\x85i\x7Fve\n \xC3\xA9\xE2\x82\xAC"), "Drive \xC3\xA9\xE2\x82\xAC");
  std::string wide;
  for (int i = 0; i < 170; ++i) wide += "\xE2\x82\xAC";
  EXPECT_EQ(sanitize_display_name(wide).size(), 160u * 3);
  EXPECT_EQ(sanitize_display_name(""), "");
}

TEST(ManagedConnectors, FailureEntryAvoidsTheNamesOfTheUsersOwnServers) {
  using dovek_mcp::manager::ServerState;
  dovek_mcp::manager::McpManager manager;
  EXPECT_EQ(failure_entry_name(manager), "velmora_integrations");

  ServerState own{ServerState::Disabled{}};
  manager.servers.emplace("velmora_integrations", own);
  manager.servers.emplace("velmora_integrations_", own);
  ServerState managed{ServerState::Disabled{}};
  std::get<ServerState::Disabled>(managed.value).info.source.value =
      dovek_config::mcp::McpServerSource::ManagedConnector{"integrations", "", {}, {}};
  manager.servers.emplace("velmora_integrations__", managed);
  EXPECT_EQ(failure_entry_name(manager), "velmora_integrations__");
}

}  // namespace
}  // namespace dovek_runtime::mcp_refresh
