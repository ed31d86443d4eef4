/*
 * Checks that App::refresh_mcp_dialog brings an open server dialog up to the session's latest tool
 * list and leaves a dialog of another kind in place.
 */
#include <gtest/gtest.h>

#include "dovek-tui/app/app.h"
#include "dovek-tui/app/host_testing.h"

namespace dovek_tui::app {
namespace {

namespace v1 = dovek_protocol::v1;

// Builds a tool list with one configured stdio server per name; the test raises the revision with
// each list it sends.
v1::ThreadTools tools(uint64_t revision, std::vector<std::string> names) {
  v1::ThreadTools t;
  t.revision = revision;
  auto& servers = t.set_servers();
  for (auto& n : names) {
    v1::McpServer s;
    s.name = std::move(n);
    s.status = 1;
    s.auth = 1;
    s.capability = 1;
    s.set_configured();
    s.set_stdio();
    servers.servers.push_back(std::move(s));
  }
  return t;
}

using McpDialogFollows = testing_host::HostTest;

TEST_F(McpDialogFollows, TheSessionsServers) {
  h.session->tools().follow("t1");
  h.session->tools().heard("t1", tools(1, {"docs"}));
  app->dialog = mcp_dialog::McpDialogState(h.session->mcp_dialog_snapshot());
  // Looks into the dialog anew on each call. std::get throws when another kind is held, so it is
  // called only before the switch to RemoteControl.
  auto servers = [&] { return std::get<mcp_dialog::McpDialogState>(*app->dialog).snapshot().servers.size(); };
  ASSERT_EQ(servers(), 1u);
  h.session->tools().heard("t1", tools(2, {"docs", "web"}));
  app->refresh_mcp_dialog(*h.session);
  EXPECT_EQ(servers(), 2u);
  // Another dialog is left alone.
  app->dialog = dialog::RemoteControl{};
  h.session->tools().heard("t1", tools(3, {"docs"}));
  app->refresh_mcp_dialog(*h.session);
  EXPECT_TRUE(std::holds_alternative<dialog::RemoteControl>(*app->dialog));
}

}  // namespace
}  // namespace dovek_tui::app
