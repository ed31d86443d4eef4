#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dovek-tools/approval.h"
#include "dovek-tools/dispatch_testing.h"
#include "dovek-tools/registry.h"
#include "dovek-tools/registry/native_factories.h"
#include "dovek-tools/spawn_testing.h"
#include "testing/temp_home.h"

namespace dovek_tools::registry {
namespace {

using dispatch_testing::json;
using dovek_async::Async;
using dovek_execution_contracts::outcome::ApprovalDecision;

using dispatch_testing::registry;

// The registry asks nobody: a mutating call is approved at once. An interactive session must
// therefore reach it through a dispatch that asks a person first, as this one does for every
// call that is not read-only.
TEST(Registry, ApprovalOfMutatingCallsBelongsToTheDispatchAroundIt) {
  struct CountingPrompter : approval::ApprovalPrompter {
    mutable int asked = 0;
    Async<ApprovalDecision> approve(approval::ApprovalRequest, approval::CancelToken) const override {
      ++asked;
      co_return ApprovalDecision::Deny;
    }
  };
  auto prompter = std::make_shared<CountingPrompter>();
  ToolRegistry r = registry({});
  auto args = json(R"({"input":"*** Begin Patch\n*** End Patch\n"})");
  EXPECT_EQ(spawn_testing::run(r.approve("c1", "apply_patch", args, {})), ApprovalDecision::Approve);
  EXPECT_EQ(prompter->asked, 0);

  auto asking_approve = [&](std::string_view name) -> Async<ApprovalDecision> {
    CancelToken cancel;
    if (!r.is_read_only_call(name, args)) {
      approval::ApprovalRequest req{approval::ApprovalRequest::ExternalTool{std::string(name), ".", args.dump()}};
      auto ask = prompter->approve(std::move(req), cancel);
      if (co_await std::move(ask) == ApprovalDecision::Deny) co_return ApprovalDecision::Deny;
    }
    auto own = r.approve("c1", name, args, cancel);
    co_return co_await std::move(own);
  };
  EXPECT_EQ(spawn_testing::run(asking_approve("apply_patch")), ApprovalDecision::Deny);
  EXPECT_EQ(prompter->asked, 1);
  EXPECT_EQ(spawn_testing::run(asking_approve("read_file")), ApprovalDecision::Approve);
  EXPECT_EQ(prompter->asked, 1);
}

}  // namespace
}  // namespace dovek_tools::registry
