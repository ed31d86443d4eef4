#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-mcp/manager.h"
#include "dovek-runtime/composite/session_dispatch.h"
#include "dovek-runtime/runtime_testing.h"

namespace dovek_runtime::composite {
namespace {

using dovek_mcp::manager::TurnRefreshRecord;
using std::chrono::steady_clock;

// Records each refresh and yields the manager's user servers with a record of this refresh,
// due `due_in` later.
class FakeHook final : public dovek_mcp::refresh::McpTurnRefresh {
 public:
  uint64_t epoch() const override { return epoch_value; }
  dovek_async::Async<McpManager> refresh(std::shared_ptr<const McpManager> manager,
                                         std::optional<TurnIntegrations> settings) const override {
    uint64_t at_start = epoch_value;
    if (during) during();
    McpManager next = manager->without_managed();
    std::optional<std::string> organization = settings ? settings->organization : std::nullopt;
    {
      std::lock_guard lock(mu);
      organizations.push_back(organization);
    }
    next.last_refresh = TurnRefreshRecord{organization, at_start, steady_clock::now() + due_in};
    co_return next;
  }
  size_t calls() const {
    std::lock_guard lock(mu);
    return organizations.size();
  }

  std::atomic<uint64_t> epoch_value{1};
  steady_clock::duration due_in = std::chrono::seconds(60);
  std::function<void()> during;
  mutable std::mutex mu;
  mutable std::vector<std::optional<std::string>> organizations;
};

class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest() {
    auto first = std::make_shared<McpManager>();
    first->refresh = hook_;
    composite_ = make(first);
  }

  std::shared_ptr<CompositeDispatch> make(std::shared_ptr<const McpManager> manager) {
    auto generation = [](std::shared_ptr<const McpManager> m) {
      return McpGeneration{std::make_shared<test_support::EchoTools>(), {}, std::move(m)};
    };
    auto c = std::make_shared<CompositeDispatch>(
        std::make_shared<test_support::EchoTools>(), [](std::string_view) { return false; },
        generation(std::move(manager)));
    c->set_regenerate(generation);
    return c;
  }

  void prepare(std::optional<std::string> organization) {
    composite_->set_turn_integrations(TurnIntegrations{std::move(organization), std::nullopt});
    dovek_async::spawn(rt_.executor(), composite_->prepare_turn({})).wait();
  }

  dovek_async::Runtime rt_{2};
  std::shared_ptr<FakeHook> hook_ = std::make_shared<FakeHook>();
  std::shared_ptr<CompositeDispatch> composite_;
};

TEST_F(RefreshTest, AManagerWithoutAHookIsNeverReplaced) {
  composite_ = make(std::make_shared<McpManager>());
  auto before = composite_->state();
  prepare("org-a");
  EXPECT_EQ(composite_->state(), before);
}

TEST_F(RefreshTest, RefreshesOnFirstTurnThenOnlyWhenDueOrTheEpochMoved) {
  prepare("org-a");
  EXPECT_EQ(hook_->calls(), 1u);
  ASSERT_TRUE(composite_->state()->manager->last_refresh);
  EXPECT_EQ(composite_->state()->manager->last_refresh->organization, "org-a");
  // The refreshed manager keeps its hook: later turns go on refreshing through it.
  EXPECT_EQ(composite_->state()->manager->refresh, hook_);

  prepare("org-a");
  EXPECT_EQ(hook_->calls(), 1u);

  hook_->epoch_value = 2;  // a plugin was installed
  prepare("org-a");
  EXPECT_EQ(hook_->calls(), 2u);

  hook_->due_in = std::chrono::seconds(0);
  prepare("org-a");  // not due yet: the record still says 60 seconds
  EXPECT_EQ(hook_->calls(), 2u);
  hook_->epoch_value = 3;
  prepare("org-a");
  prepare("org-a");  // due at once now
  EXPECT_EQ(hook_->calls(), 4u);
}

TEST_F(RefreshTest, AnotherOrganizationDropsTheManagedSetBeforeRefreshing) {
  prepare("org-a");
  std::vector<std::shared_ptr<const McpManager>> seen;
  composite_->observe([&](std::shared_ptr<const McpManager> m) { seen.push_back(std::move(m)); });
  std::shared_ptr<const McpManager> during_refresh;
  hook_->during = [&] { during_refresh = composite_->state()->manager; };
  prepare("org-b");
  // While B's refresh ran, the installed manager was the copy without managed servers, which
  // records no refresh; then B's result replaced it.
  ASSERT_TRUE(during_refresh);
  EXPECT_FALSE(during_refresh->last_refresh);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], during_refresh);
  EXPECT_EQ(seen[1]->last_refresh->organization, "org-b");
  EXPECT_EQ(hook_->organizations,
            (std::vector<std::optional<std::string>>{std::string("org-a"), std::string("org-b")}));

  // Absent settings match only a refresh made without an organization.
  prepare(std::nullopt);
  EXPECT_EQ(hook_->calls(), 3u);
  prepare(std::nullopt);
  EXPECT_EQ(hook_->calls(), 3u);
}

TEST_F(RefreshTest, OnlyTheFirstObserverIsCalled) {
  int first = 0, second = 0;
  composite_->observe([&](std::shared_ptr<const McpManager>) { ++first; });
  composite_->observe([&](std::shared_ptr<const McpManager>) { ++second; });
  prepare("org-a");
  EXPECT_EQ(first, 2);  // the managed-free copy, then the refreshed manager
  EXPECT_EQ(second, 0);
}

TEST_F(RefreshTest, ATurnPreparedAfterPrewarmWaitsForItsRefresh) {
  std::atomic<bool> finished{false};
  hook_->during = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  };
  auto task = CompositeDispatch::prewarm(composite_, rt_.executor(), TurnIntegrations{"org-a", std::nullopt});
  prepare("org-a");
  EXPECT_TRUE(finished);
  task.wait();
  // The turn found the prewarmed manager current and did not refresh again.
  EXPECT_EQ(hook_->calls(), 1u);
}

}  // namespace
}  // namespace dovek_runtime::composite
