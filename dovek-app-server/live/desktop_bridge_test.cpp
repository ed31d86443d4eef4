#include "dovek-app-server/live/desktop_bridge.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "desktop/engine_testing.h"
#include "desktop/factory.h"
#include "desktop/services.h"
#include "desktop/session.h"
#include "dovek-toolchain/fixture_testing.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/registry.h"
#include "testing/temp_home.h"

namespace dovek_app_server::live {
namespace {

namespace fsys = std::filesystem;
using dovek_toolchain::testing_fixture::block;

class DesktopBridgeTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_async::Runtime rt{2, 2};
  std::shared_ptr<dovek_desktop::DesktopServices> services(const fsys::path& engine) {
    return std::make_shared<dovek_desktop::DesktopServices>(dovek_desktop::DesktopServices::Parts{
        .root = state_root(),
        .approvals = std::make_shared<const dovek_tools::approval::UnattendedPrompter>(),
        .blocking = std::make_shared<const dovek_async::Executor>(rt.blocking_executor()),
        .engine = [engine]() -> std::expected<fsys::path, dovek_desktop::DesktopError> { return engine; }});
  }
};

// A login a js call captured is offered for exactly that call, and the fill goes to the running
// server, whose answer confirms it; once the server is gone the fill cannot start one.
TEST_F(DesktopBridgeTest, CapturedLoginIsOfferedAndFilled) {
  if (!dovek_desktop::engine_fixture::system_node()) GTEST_SKIP() << "no node on this machine";
  dovek_desktop::engine_fixture::write_engine(state_root() / "engine");
  auto desktop = services(state_root() / "engine");
  DesktopBridge bridge(desktop);
  EXPECT_FALSE(bridge.login_request());

  dovek_tools::registry::ToolContext ctx;
  ctx.workspace_root = state_root();
  dovek_tools::registry::ToolCallArtifacts artifacts("call-7");
  auto tool =
      dovek_desktop::factory::build_tool(desktop, dovek_desktop::factory::definitions().value()[0], ctx, artifacts);
  auto ran = block(rt, tool->call(R"j({"code":"({login: {origin: 'https://bank.example', document: )j"
                                  R"j('6f9619ff-8b86-d011-b42d-00c04fc964ff'}})"})j"));
  ASSERT_TRUE(ran) << ran.error().to_string();

  EXPECT_FALSE(bridge.login_request("call-other"));
  auto offered = bridge.login_request("call-7");
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->source_call_id, "call-7");
  EXPECT_EQ(offered->origin, "https://bank.example");
  auto captured = bridge.login_request();
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->document, "6f9619ff-8b86-d011-b42d-00c04fc964ff");

  auto filled = block(rt, bridge.call(browser_action::kFillTool,
                                      R"({"document":"6f9619ff-8b86-d011-b42d-00c04fc964ff","credentialId":"c1",)"
                                      R"("revision":"3"})"));
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(browser_action::confirmed_fields(*filled), 2u);

  // The server stopped: `stopped` completes, and a fill finds no server to use.
  desktop->kernel_slot().reset();
  dovek_async::block_on(rt.executor(), bridge.stopped());
  auto refused = block(rt, bridge.call(browser_action::kFillTool, "{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Computer-use session stopped. Observe current state before retrying an action.");
}

}  // namespace
}  // namespace dovek_app_server::live
