/*
 * Tests the integrations dialog's logic at two levels. The row tests call list_rows directly with
 * hand-made installations and packages. The others run the whole action against FakePlugins, which
 * keeps its installations between calls and refuses tokens other than "fresh", while Tokens hands
 * out "stale" until it is asked to renew. One fixture shares both across its calls, so a later
 * action sees the installations and the token that an earlier one left behind.
 */
#include "dovek-chat/app/plugins/integrations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-runtime/plugins/plugins.h"
#include "formats/protobuf.h"
#include "testing/grpc_server.h"

namespace dovek_chat::app::plugins::integrations {
namespace {

namespace pv1 = dovek_plugins_protocol::v1;
namespace dlg = dovek_tui::integrations_dialog;
using dovek_testing::GrpcCall;
using dovek_testing::GrpcReply;

// The generation is what an uninstall or update row must carry back, so tests give each
// installation a distinct one.
pv1::Installation installed(std::string id, std::string revision, int64_t generation) {
  return {.organization_id = "org",
          .plugin_id = std::move(id),
          .revision = std::move(revision),
          .generation = generation,
          .updated_by = "",
          .updated_at = ""};
}

// The texts derive from the id: "a" gives "Name a" and "does a". `generation` is the one an
// install row uses when the plugin is not installed yet.
pv1::Package package(std::string id, std::string revision, std::vector<pv1::Capability> caps = {},
                     int64_t generation = 0) {
  // The id is copied and not moved because the name and the description below still read it.
  return {.plugin_id = id,
          .revision = std::move(revision),
          .display_name = "Name " + id,
          .description = "does " + id,
          .version = "1.0",
          .author = std::nullopt,
          .license = std::nullopt,
          .capabilities = std::move(caps),
          .installation_generation = generation,
          .icon_png = std::nullopt};
}

pv1::Capability connector(std::string id) {
  pv1::Capability c;
  // Built before the id is moved away on the next line; the other order would read a moved-from
  // string.
  c.id = "c-" + id;
  c.set_managed_connector() = std::move(id);
  return c;
}
// A capability that is no managed connector; a package holding one is listed as unsupported and
// gets no action.
pv1::Capability remote_mcp() {
  pv1::Capability c;
  c.id = "r";
  c.set_other() = "https://mcp.example";
  return c;
}

TEST(IntegrationRowsTest, InstalledConnectionsAndPackagesInTheirOrder) {
  auto view =
      list_rows({installed("a", "r1", 7), installed("b", "r1", 3)},
                {package("a", "r1", {connector("gh Hub"), connector("jira")}), package("b", "r2", {}, 9),
                 package("c", "r1", {}, 4), package("d", "r1", {remote_mcp()}), package("b", "r3", {remote_mcp()})});
  // Installations come first, then the packages in catalog order. Package a has the installed
  // revision r1, so it adds only its two connector rows. Package b offers r2 over the installed r1
  // and becomes an update that carries the installation's generation 3, not the package's 9.
  // Package c is not installed and uses its own 4. The last b differs in revision too, but its
  // remote MCP capability makes it unsupported and not another update.
  const std::vector<IntegrationEntry> expected{
      {"a — installed", "Enter to uninstall from this organization", dlg::UninstallAction{"a", 7}},
      {"b — installed", "Enter to uninstall from this organization", dlg::UninstallAction{"b", 3}},
      {"Name a · gh Hub account",
       "Enter to manage this account connection. Account access is separate from plugin installation.",
       dlg::OpenMcpServer{"velmora_gh Hub"}},
      {"Name a · jira account",
       "Enter to manage this account connection. Account access is separate from plugin installation.",
       dlg::OpenMcpServer{"velmora_jira"}},
      {"Name b 1.0 — update", "b · does b", dlg::InstallAction{"b", "r2", 3}},
      {"Name c 1.0 — install", "c · does c", dlg::InstallAction{"c", "r1", 4}},
      {"Name d 1.0 — unsupported", "Direct remote MCP packages are not supported by Dovek CLI.", std::nullopt},
      {"Name b 1.0 — unsupported", "Direct remote MCP packages are not supported by Dovek CLI.", std::nullopt},
  };
  // Has to stop the test on a mismatch, since the loop below indexes both lists by the expected
  // size.
  ASSERT_EQ(view.entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(view.entries[i], expected[i]) << i << view.entries[i].label;
  EXPECT_EQ(view.footer, std::string(kFooter));
}

TEST(IntegrationRowsTest, ServiceTextsLoseControlsAndStopAt300Characters) {
  auto p = package("x", "r");
  // A newline, an escape byte and U+0085, which is two bytes in UTF-8. The printable "[31m" after
  // the escape byte stays, as only the control characters are removed.
  p.display_name = "Evil\nName\x1b[31m\xc2\x85";
  p.description = std::string(500, 'd');
  auto view = list_rows({}, {p});
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].label, "EvilName[31m 1.0 — install");
  // The limit counts the description alone: 300 of the 500 letters remain, with the "x · " prefix
  // on top.
  EXPECT_EQ(view.entries[0].detail, "x · " + std::string(300, 'd'));
}

// The fake plugin service: a list, one catalog page, install and uninstall; a token other than
// the fresh one is refused as unauthenticated.
class FakePlugins {
 public:
  // The handlers capture `this`, so the object has to stay where it was built for as long as the
  // server can call them.
  FakePlugins() {
    server.on("/velmora.plugins.v1.Plugins/List", [this](const GrpcCall& c) {
      return guarded(c, [this] {
        pv1::ListResponse r;
        std::lock_guard lock(mu);
        r.installations = installations;
        return GrpcReply::ok(dovek_formats::protobuf::encode(r));
      });
    });
    server.on("/velmora.plugins.v1.Plugins/Catalog", [this](const GrpcCall& c) {
      // One fixed page that does not touch `installations`, so this handler takes no lock.
      return guarded(c, [] {
        pv1::CatalogResponse r;
        r.organization_id = "org";
        r.packages = {package("a", "r2", {connector("mail")}, 5)};
        return GrpcReply::ok(dovek_formats::protobuf::encode(r));
      });
    });
    server.on("/velmora.plugins.v1.Plugins/Install", [this](const GrpcCall& c) {
      return guarded(c, [this, &c] {
        auto req = dovek_formats::protobuf::decode<pv1::InstallRequest>(c.message());
        std::lock_guard lock(mu);
        // Replaces the whole list and raises the generation: an install sent with 5 is stored as
        // 6, the value a later uninstall row has to show.
        installations = {installed(req->plugin_id, req->revision, *req->generation + 1)};
        return GrpcReply::ok(dovek_formats::protobuf::encode(installations[0]));
      });
    });
    server.on("/velmora.plugins.v1.Plugins/Uninstall", [this](const GrpcCall& c) {
      return guarded(c, [this] {
        std::lock_guard lock(mu);
        // Clears everything without reading the request, which is enough while at most one plugin
        // is installed.
        installations.clear();
        return GrpcReply::ok("");
      });
    });
  }

  template <class F>
  GrpcReply guarded(const GrpcCall& c, F answer) {
    // 16 is gRPC's UNAUTHENTICATED. The answer is not run for a refused call, so a stale token
    // cannot change the installations; the server still records the call.
    if (c.header("authorization") != "Bearer fresh") return GrpcReply::status_only(16, "token expired");
    return answer();
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    // Shortens each call to method and token: "/velmora.plugins.v1.Plugins/List" sent with the old
    // token becomes "List Bearer stale".
    for (const auto& c : server.calls())
      out.push_back(c.path.substr(c.path.rfind('/') + 1) + " " + *c.header("authorization"));
    return out;
  }

  dovek_testing::GrpcServer server;
  // Guards `installations`, which the List, Install and Uninstall handlers share.
  std::mutex mu;
  std::vector<pv1::Installation> installations;
};

struct Tokens {
  std::string first = "stale";
  std::atomic<int> renewals{0};
  // Both functions capture `this`, so the Tokens object must outlive the action that uses them.
  // The first gives the current token, the second renews it and ignores the token passed in.
  AccountTokens make() {
    using R = std::expected<std::string, std::string>;
    return AccountTokens{[this]() -> dovek_async::Async<R> { co_return R(first); },
                         [this](std::string) -> dovek_async::Async<R> {
                           ++renewals;
                           // Later actions start with the renewed token, so a whole test needs one
                           // renewal.
                           first = "fresh";
                           co_return R(std::string("fresh"));
                         }};
  }
};

class IntegrationsTest : public ::testing::Test {
 protected:
  // Spawns the action on the runtime and blocks the test's thread until it ends.
  [[nodiscard]] std::expected<IntegrationsView, std::string> act(IntegrationAction action) {
    return dovek_async::spawn(runtime.executor(),
                              integrations(std::move(action), fake.server.base_url() + "/", std::string("org"),
                                           tokens.make(), runtime.blocking_executor()))
        .wait();
  }

  // Declared before the fake and the tokens, so it is destroyed after them.
  dovek_async::Runtime runtime{1, 2};
  FakePlugins fake;
  Tokens tokens;
};

TEST_F(IntegrationsTest, ARefusedTokenIsRenewedOnceAndAnInstallAnswersWithAFreshList) {
  auto listed = act(dlg::ListAction{});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0],
            (IntegrationEntry{"Name a 1.0 — install", "a · does a", dlg::InstallAction{"a", "r2", 5}}));
  // The refused List is sent again with the new token, and Catalog then uses that token from the
  // start.
  EXPECT_EQ(tokens.renewals, 1);
  EXPECT_EQ(fake.paths(), (std::vector<std::string>{"List Bearer stale", "List Bearer fresh", "Catalog Bearer fresh"}));

  // The counter is shared by the process, so the test compares with the value read just before the
  // install and not with a fixed number.
  const uint64_t epoch = dovek_runtime::plugins::INTEGRATIONS_EPOCH.load();
  auto after_install = act(dlg::InstallAction{"a", "r2", 5});
  ASSERT_TRUE(after_install) << after_install.error();
  EXPECT_EQ(dovek_runtime::plugins::INTEGRATIONS_EPOCH.load(), epoch + 1);
  // The installed revision r2 now equals the catalog's, so the install row is gone; what remains
  // is the uninstall row and the connector's account row.
  ASSERT_EQ(after_install->entries.size(), 2u);
  EXPECT_EQ(after_install->entries[0], (IntegrationEntry{"a — installed", "Enter to uninstall from this organization",
                                                         dlg::UninstallAction{"a", 6}}));
  EXPECT_EQ(after_install->entries[1].action, (IntegrationAction{dlg::OpenMcpServer{"velmora_mail"}}));

  auto after_uninstall = act(dlg::UninstallAction{"a", 6});
  ASSERT_TRUE(after_uninstall) << after_uninstall.error();
  ASSERT_EQ(after_uninstall->entries.size(), 1u);
  // With the installation gone, the same catalog package is offered for install again.
  EXPECT_EQ(after_uninstall->entries[0].label, "Name a 1.0 — install");
}

TEST_F(IntegrationsTest, OpeningAServerIsTheInterfacesAndASecondRefusalIsFinal) {
  EXPECT_EQ(act(dlg::OpenMcpServer{"velmora_x"}).error(), "MCP navigation must be handled by the TUI");
  // The error came back without a single request to the service.
  EXPECT_TRUE(fake.server.calls().empty());

  // Neither "old" nor "older" is the token the fake accepts, so the renewal succeeds but does not
  // help.
  AccountTokens never_fresh{
      []() -> dovek_async::Async<std::expected<std::string, std::string>> { co_return std::string("old"); },
      [](std::string) -> dovek_async::Async<std::expected<std::string, std::string>> {
        co_return std::string("older");
      }};
  auto refused =
      dovek_async::spawn(runtime.executor(), integrations(dlg::ListAction{}, fake.server.base_url() + "/", std::nullopt,
                                                          never_fresh, runtime.blocking_executor()))
          .wait();
  ASSERT_FALSE(refused);
  // The text describes the gRPC status; the server's own message, "token expired", is not in it.
  EXPECT_EQ(refused.error(),
            "plugin service request failed (The request does not have valid authentication credentials)");
  // List with the old token and List with the renewed one: no third try, and no Catalog after the
  // refusal.
  EXPECT_EQ(fake.server.calls().size(), 2u);

  // Plain HTTP to a host that is not loopback is turned down as an endpoint.
  auto bad = dovek_async::spawn(runtime.executor(), integrations(dlg::ListAction{}, "http://example.com/", std::nullopt,
                                                                 tokens.make(), runtime.blocking_executor()))
                 .wait();
  EXPECT_EQ(bad.error(), "invalid plugin endpoint; use HTTPS or loopback HTTP");
}

}  // namespace
}  // namespace dovek_chat::app::plugins::integrations
