/*
 * Exercises a parent host end to end: building one over a session hub, then sending it workspace
 * updates and reading back what the parent would get. The fixture owns the runtime, a shared hub,
 * the granted roots and the receiver for the host's output. A test builds a host, stores its
 * receiver in the fixture, and then calls the update helper, which turns the outcome into one
 * short string. The granted roots are shared with the host, so their snapshot shows whether an
 * update took effect.
 */
#include "dovek-app-server/parent_host.h"

#include <fstream>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/hub.h"
#include "dovek-protocol/v1/codec.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "testing/temp_home.h"

namespace dovek_app_server::parent_host {
namespace {

namespace fs = std::filesystem;

class ParentHostTest : public dovek_testing::TempHomeTest {
 protected:
  [[nodiscard]] std::expected<ParentHost, error::Error> make(std::shared_ptr<hub::SessionHub> h,
                                                             std::shared_ptr<workspace::parent::ParentRoots> granted) {
    server::Origin origin{
        .name = server::ServerName::from("parent"), .hub = std::move(h), .memory = nullptr, .remote = false};
    // The 7 is the epoch that the credentials test reads back through auth_epoch().
    return ParentHost::create(*dovek_config::paths::Paths::from_root(state_root()), dovek_config::Config{}, 7,
                              std::move(origin), std::move(granted), rt.executor(), rt.blocking_executor());
  }
  // The answer the parent receives for one update.
  std::string update(ParentHost& host, std::string id, std::vector<std::string> paths) {
    dovek_protocol::v1::ParentWorkspaceUpdate u;
    u.id = id;
    u.paths = std::move(paths);
    if (auto done = host.update_workspaces(std::move(u)); !done) return "failed: " + done.error().to_string();
    // The answer must already be queued when update_workspaces returns. The receiver has to be
    // filled in from take_receiver() first, since an empty optional must not be dereferenced.
    auto frame = receiver->try_next();
    if (!frame) return "no answer";
    // The decoder gets the frame without its first four bytes; substr would throw on a frame
    // shorter than that.
    auto decoded = dovek_protocol::v1::decode_server_frame(std::string_view(*frame).substr(4));
    if (!decoded || !decoded->parent_workspace_updated()) return "not an answer";
    const auto& answer = *decoded->parent_workspace_updated();
    if (answer.id != id) return "another id";
    if (const auto* a = answer.accepted()) return a->accepted ? "accepted" : "not accepted";
    const auto* e = answer.error();
    return std::to_string(static_cast<int>(e->code)) + " " + e->message;
  }

  // Declared first because the hub's initializer takes an executor from it, and destroyed last
  // because members go in reverse order.
  dovek_async::Runtime rt{1, 1};
  std::shared_ptr<hub::SessionHub> shared = hub::SessionHub::with_idle_timeout(
      std::chrono::seconds(60), std::make_shared<canvas_recovery::Handoff>(rt.blocking_executor()));
  std::shared_ptr<workspace::parent::ParentRoots> roots = std::make_shared<workspace::parent::ParentRoots>();
  std::optional<transport::OutboundReceiver> receiver;
};

TEST_F(ParentHostTest, ExclusiveHubIsRefusedBeforeAnythingIsMade) {
  auto exclusive = hub::SessionHub::exclusive();
  auto made = make(exclusive, roots);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), "A parent host requires a shared session hub");
  // The refusal leaves no trace: the hub is not made stoppable and no installation file is
  // written.
  EXPECT_FALSE(exclusive->stoppable());
  EXPECT_FALSE(fs::exists(state_root() / "app-server" / "installation.json"));
}

TEST_F(ParentHostTest, SharedHubBecomesStoppableAndCredentialsAskTheParent) {
  auto host = make(shared, roots);
  ASSERT_TRUE(host) << host.error().to_string();
  EXPECT_TRUE(shared->stoppable());
  EXPECT_EQ(host->credentials()->auth_epoch(), 7u);
  EXPECT_EQ(host->server()->credentials(), host->credentials());
}

TEST_F(ParentHostTest, WorkspaceUpdatesAreAnsweredAndOnlyValidOnesApplied) {
  auto host = make(shared, roots);
  ASSERT_TRUE(host);
  receiver.emplace(host->take_receiver());
  // Canonical, because the snapshots are compared with these paths and a symlink in the temporary
  // path would make them differ.
  const fs::path top = fs::canonical(home());
  fs::create_directories(top / "a");
  fs::create_directories(top / "b");
  std::ofstream(top / "file") << "x";
  const std::string a = (top / "a").string(), b = (top / "b").string();
  const std::string refused = "3 The native workspace snapshot is invalid; select the folders again";

  EXPECT_EQ(update(*host, "u1", {a}), "accepted");
  struct Case {
    std::string id;
    std::vector<std::string> paths;
  };
  // Each case breaks one update: an empty id, an id of 129 characters, 257 paths, a regular file,
  // a missing path, and a path with ".." in it. The last one still names an existing folder, so it
  // is the spelling that is refused.
  const Case refusals[] = {
      {"", {b}},
      {std::string(129, 'x'), {b}},
      {"u2", std::vector<std::string>(257, b)},
      {"u3", {(top / "file").string()}},
      {"u4", {(top / "missing").string()}},
      {"u5", {b + "/../b"}},
  };
  for (const auto& c : refusals) EXPECT_EQ(update(*host, c.id, c.paths), refused) << c.id;
  // Six refusals later the roots are still those of u1.
  EXPECT_EQ(roots->snapshot(), std::vector<fs::path>{top / "a"});
  // An id of 128 characters is the longest shown to pass, and its list replaces the earlier roots
  // instead of adding to them.
  EXPECT_EQ(update(*host, std::string(128, 'x'), {b}), "accepted");
  EXPECT_EQ(roots->snapshot(), std::vector<fs::path>{top / "b"});
  // An empty list is a valid update that withdraws the roots.
  EXPECT_EQ(update(*host, "u6", {}), "accepted");
  EXPECT_TRUE(roots->snapshot().empty());

  receiver->close();
  // With the output closed there is nowhere to send an answer, so the call itself fails.
  EXPECT_EQ(update(*host, "u7", {a}), "failed: app-server output channel closed");
}

TEST_F(ParentHostTest, FixedAdmissionRefusesEveryUpdate) {
  // Without granted roots even an existing canonical folder gets the refusal used for invalid
  // snapshots.
  auto host = make(shared, nullptr);
  ASSERT_TRUE(host);
  receiver.emplace(host->take_receiver());
  EXPECT_EQ(update(*host, "u1", {fs::canonical(home()).string()}),
            "3 The native workspace snapshot is invalid; select the folders again");
}

}  // namespace
}  // namespace dovek_app_server::parent_host
