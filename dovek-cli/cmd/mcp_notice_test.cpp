#include "dovek-cli/cmd/mcp_notice.h"

#include <gtest/gtest.h>

#include "dovek-mcp/manager_snapshot.h"

namespace velmora::cmd::registry_build {
namespace {

namespace snap = dovek_mcp::manager_snapshot;
using dovek_config::mcp::McpServerSource;

snap::ServerSnapshot snapshot(snap::ServerStatus status, McpServerSource source = {}) {
  snap::ServerSnapshot s;
  s.status = std::move(status);
  s.source = std::move(source);
  return s;
}

TEST(McpAuthNoticeTest, NoticeByStateAndSource) {
  const McpServerSource managed{McpServerSource::ManagedConnector{"svc", "Docs Drive", {"p"}, {}}};
  const McpServerSource unnamed{McpServerSource::ManagedConnector{"svc", "", {}, {}}};
  const snap::ServerStatus crashed{snap::ServerStatus::Crashed{"handshake failed: eof", {}}};
  const snap::ServerStatus login{snap::ServerStatus::LoginRequired{}};
  struct Case {
    std::string server;
    snap::ServerSnapshot snapshot;
    std::optional<std::string> notice;
  } cases[] = {
      {"my docs", snapshot(login), "MCP server `my docs` requires authentication; run `velmora mcp login my docs`"},
      {"a", snapshot(crashed), "MCP server `a` unavailable: handshake failed: eof"},
      {"m", snapshot(crashed, managed), "Docs Drive is unavailable. Open /plugins to retry or manage your account."},
      {"m", snapshot(crashed, unnamed), "m is unavailable. Open /plugins to retry or manage your account."},
      {"m", snapshot(login, managed), std::nullopt},
      {"a", snapshot(snap::ServerStatus{snap::ServerStatus::Running{3}}), std::nullopt},
      {"a", snapshot(snap::ServerStatus{snap::ServerStatus::Ready{0}}), std::nullopt},
      {"a", snapshot(snap::ServerStatus{snap::ServerStatus::Disabled{}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_auth_notice(c.server, c.snapshot), c.notice) << c.server;
}

}  // namespace
}  // namespace velmora::cmd::registry_build
