/*
 * Pins the exact wording of the client's errors and the choice of case in the map functions. The
 * first test runs a table through message(), the second checks the form of debug(), and the third
 * passes one plain and one authorization failure through each map function.
 */
#include "dovek-mcp/client/error.h"

#include <gtest/gtest.h>

namespace dovek_mcp::client::error {
namespace {

// Has a row for each alternative of the variant, plus one for unusual names. A new alternative
// needs a row of its own here, as nothing makes the table complete by itself.
TEST(McpErrorTest, Texts) {
  using dovek_fs::io::IoError;
  struct Case {
    McpError error;
    std::string text;
  };
  // Each bare case converts to McpError through its implicit constructor. The Spawn row takes its
  // ending from the system's text for errno 2.
  const Case cases[] = {
      {McpError::Spawn{"s", IoError::from_errno(2)},
       "failed to spawn MCP server 's': No such file or directory (os error 2)"},
      {McpError::InvalidName{"a.b", "bad"}, "invalid MCP server name 'a.b': bad"},
      {McpError::Handshake{"s", "m"}, "MCP server 's' handshake failed: m"},
      {McpError::Rpc{"s", "t", "m"}, "MCP server 's' rpc error for 't': m"},
      {McpError::AuthenticationRequired{"docs"},
       "MCP server 'docs' requires authentication. Run `velmora mcp login docs` or authenticate from `/mcp`."},
      {McpError::StaticAuthenticationRejected{"s"},
       "MCP server 's' rejected its configured bearer credential; update the static bearer configuration and restart "
       "velmora"},
      {McpError::AuthenticationRejected{"s"},
       "MCP server 's' rejected its configured authentication; review the server configuration and restart velmora"},
      {McpError::OAuthRefresh{"s"}, "MCP server 's' OAuth refresh failed; retry later"},
      {McpError::ManagedInterrupted{"s", "t", "r"},
       "Managed MCP call to 's'/'t' interrupted: r; delivery may be partial or unknown, do not automatically retry"},
      {McpError::Cancelled{"s", "t"}, "MCP call to 's'/'t' cancelled"},
      {McpError::Timeout{"s", "t", 120}, "MCP call to 's'/'t' timed out after 120s"},
      {McpError::Shutdown{"s", "m"}, "MCP server 's' cleanup failed: m; delivery may be partial or unknown"},
      {McpError::Closed{"s"}, "MCP client for 's' is closed"},
      // Names are not escaped; empty names leave the quotes empty.
      {McpError::Cancelled{"", "it's"}, "MCP call to ''/'it's' cancelled"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every sentence that differs.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(McpErrorTest, DebugNamesTheVariantAndFields) {
  // Timeout covers both kinds of field: quoted strings and a bare number.
  EXPECT_EQ(McpError(McpError::Timeout{"s", "t", 3}).debug(), "Timeout { server: \"s\", tool: \"t\", secs: 3 }");
}

TEST(McpErrorTest, MappingsKeepAuthorizationApart) {
  // The flag is left at its default, false, so the text must survive the mapping.
  ServiceError plain{"JSON-RPC error -1: nope"};
  // The second value sets authorization_required. The flag decides the case; the text "401" is not
  // examined.
  ServiceError auth{"401", true};
  EXPECT_EQ(map_call_error("s", "t", plain).message(), "MCP server 's' rpc error for 't': JSON-RPC error -1: nope");
  EXPECT_EQ(map_handshake_error("s", "tools/list", plain).message(),
            "MCP server 's' handshake failed: tools/list failed: JSON-RPC error -1: nope");
  EXPECT_EQ(map_initialize_error("s", plain).message(),
            "MCP server 's' handshake failed: serve failed: JSON-RPC error -1: nope");
  EXPECT_TRUE(map_call_error("s", "t", auth).is<McpError::AuthenticationRequired>());
  EXPECT_TRUE(map_handshake_error("s", "tools/list", auth).is<McpError::AuthenticationRequired>());
  EXPECT_TRUE(map_initialize_error("s", auth).is<McpError::AuthenticationRequired>());
}

}  // namespace
}  // namespace dovek_mcp::client::error
