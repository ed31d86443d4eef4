#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dovek-tools/builtin/dispatch_testing.h"
#include "dovek-tools/builtin/registry/native_factories.h"
#include "dovek-tools/registry.h"
#include "dovek-tools/spawn_testing.h"
#include "testing/temp_home.h"

namespace dovek_tools::registry {
namespace {

using dispatch_testing::json;
using dovek_execution_contracts::outcome::ApprovalDecision;

using dispatch_testing::registry;

// The registry asks nobody: a mutating call is approved at once. An interactive session reaches
// it through a composite dispatch that first asks a person about every call the registry does
// not call read-only.
TEST(Registry, ApprovesMutatingCallsWithoutAsking) {
  ToolRegistry r = registry({});
  auto args = json(R"({"input":"*** Begin Patch\n*** End Patch\n"})");
  EXPECT_FALSE(r.is_read_only_call("apply_patch", args));
  EXPECT_TRUE(r.is_read_only_call("read_file", args));
  EXPECT_EQ(spawn_testing::run(r.approve("c1", "apply_patch", args, {})), ApprovalDecision::Approve);
}

}  // namespace
}  // namespace dovek_tools::registry
