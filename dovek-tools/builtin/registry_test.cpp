#include "dovek-tools/registry.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/builtin/dispatch_testing.h"
#include "dovek-tools/builtin/registry/native_factories.h"
#include "dovek-tools/service/agents/agents_testing.h"
#include "dovek-tools/service/root_messaging/messenger.h"
#include "dovek-tools/user_input_prompters.h"
#include "memory/runtime.h"
#include "testing/temp_home.h"

namespace dovek_tools::registry {
namespace {

using dovek_execution_contracts::outcome::ApprovalDecision;

// Present for the registry; never called.
struct Messenger : root_messaging::RootAgentMessenger {
  dovek_async::Async<std::expected<std::vector<root_messaging::RootAgentSummary>, std::string>> list_root_agents()
      const override {
    co_return std::unexpected(std::string("unused"));
  }
  dovek_async::Async<std::expected<root_messaging::RootMessageReceipt, std::string>> send_root_message(
      std::string, std::string, std::string, bool) const override {
    co_return std::unexpected(std::string("unused"));
  }
};

using Agents = agents::agents_testing::FakeAgentRuntime;

using dispatch_testing::registry;

std::vector<std::string> names(const ToolRegistry& r) {
  std::vector<std::string> out;
  for (const auto& d : r.definitions()) out.push_back(d.name);
  return out;
}

TEST(Registry, OffersItsToolsUnderTheirConditionsSortedByName) {
  const std::vector<std::string> base = {"apply_patch",
                                         "canvas",
                                         "cloud_task",
                                         "find",
                                         "grep",
                                         "image_gen",
                                         "list_available_plugins_to_install",
                                         "list_dir",
                                         "megaplan",
                                         "megareview",
                                         "propose_plan",
                                         "read_file",
                                         "read_skill",
                                         "request_plugin_install",
                                         "request_service_connection",
                                         "request_user_input",
                                         "shell",
                                         "shell_stop",
                                         "shell_wait",
                                         "update_plan",
                                         "view_image",
                                         "web_run",
                                         "write_stdin"};
  EXPECT_EQ(names(registry({})), base);

  ToolContext scoped;
  scoped.agents = std::make_shared<Agents>(true);
  auto with_scoped = names(registry(scoped));
  for (std::string_view n : {"send_message", "wait_agent", "list_agents"})
    EXPECT_NE(std::find(with_scoped.begin(), with_scoped.end(), n), with_scoped.end()) << n;
  for (std::string_view n : {"spawn_agent", "followup_task", "interrupt_agent"})
    EXPECT_EQ(std::find(with_scoped.begin(), with_scoped.end(), n), with_scoped.end()) << n;

  ToolContext all;
  all.agents = std::make_shared<Agents>(false);
  all.memory = dovek_memory::runtime::MemoryRuntime::new_with_policy(
      {}, *dovek_config::paths::Paths::from_root("/nonexistent"), std::nullopt);
  all.root_messenger = std::make_shared<Messenger>();
  all.automation_enabled = true;
  EXPECT_EQ(registry(all).factories().size(), 36u);

  // Without a search backend and a canvas manager neither tool is offered: no tool is listed
  // without its body.
  ToolContext bare;
  bare.workspace_root = dispatch_testing::temp_workspace();
  auto without = ToolRegistry::with_default_tools(std::make_shared<const ToolContext>(bare));
  ASSERT_TRUE(without);
  auto offered = names(*without);
  EXPECT_EQ(offered.size(), base.size() - 2);
  for (std::string_view n : {"web_run", "canvas"})
    EXPECT_EQ(std::find(offered.begin(), offered.end(), n), offered.end()) << n;

  ToolContext missing;
  missing.workspace_root = "/nonexistent/root/of/a/workspace";
  auto failed = ToolRegistry::with_default_tools(std::make_shared<const ToolContext>(missing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "path '/nonexistent/root/of/a/workspace': No such file or directory (os error 2)");
}

TEST(Registry, DeferredToolsAreTheListedOnesItHolds) {
  ToolRegistry r = registry({});
  ToolRegistry empty(std::make_shared<const ToolContext>());
  struct Case {
    std::string_view name;
    bool deferred, deferred_in_empty;
  } cases[] = {{"image_gen", true, false},  {"canvas", true, false},      {"request_service_connection", true, false},
               {"read_file", false, false}, {"Canvas", false, false},     {"memory_add", false, false},
               {"shell", false, false},     {"tool_search", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(r.is_deferred(c.name), c.deferred) << c.name;
    EXPECT_EQ(empty.is_deferred(c.name), c.deferred_in_empty) << c.name;
  }
}

TEST(Registry, AnswersForUnknownToolsAndApprovesEverything) {
  ToolRegistry r = registry({});
  dovek_formats::json::Value none;
  EXPECT_FALSE(r.is_read_only("nope"));
  EXPECT_FALSE(r.is_read_only_call("nope", none));
  EXPECT_FALSE(r.allowed_in_mode_call(false, "nope", none));
  EXPECT_FALSE(r.allowed_in_mode_call(true, "nope", none));
  EXPECT_TRUE(r.requires_exclusive_call("nope", none));
  EXPECT_EQ(r.tool_surface("nope"), 0);
  EXPECT_EQ(r.dispatch_kind("read_file", none), dovek_execution_contracts::dispatch::DispatchKind::Native);
  EXPECT_EQ(r.effective_call("x", 1).name, "x");
  EXPECT_FALSE(r.approval_denial_message("x", none));

  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  auto out = dispatch_testing::dispatch(r, "c1", "nope`x", none, tx);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text(), "unknown tool `nope`x`");
  EXPECT_TRUE(out.touched_paths.empty() && out.images.empty() && out.committed_changes.empty() && !out.event);
}

TEST(LocalOffsetTest, SecondsEastOfUtcSplitWithOneSignAndUtcWhenUnknownOrOutOfRange) {
  struct Case {
    std::optional<int32_t> seconds;
    LocalOffset offset;
  } cases[] = {
      {std::nullopt, {0, 0, 0}}, {0, {0, 0, 0}},        {19800, {5, 30, 0}},
      {-12615, {-3, -30, -15}},  {93599, {25, 59, 59}}, {-93599, {-25, -59, -59}},
      {93600, {0, 0, 0}},        {-93600, {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalOffset::from_seconds(c.seconds), c.offset) << c.seconds.value_or(-1);
}

}  // namespace
}  // namespace dovek_tools::registry
