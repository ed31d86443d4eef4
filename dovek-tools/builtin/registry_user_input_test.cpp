#include <gtest/gtest.h>

#include <filesystem>

#include "dovek-tools/builtin/dispatch_testing.h"
#include "dovek-tools/registry.h"
#include "dovek-tools/user_input_prompters.h"

namespace dovek_tools::registry {
namespace {

using dispatch_testing::json;

ToolRegistry registry(ToolContext ctx) {
  ctx.workspace_root = std::filesystem::temp_directory_path();
  auto r = ToolRegistry::with_default_tools(std::make_shared<const ToolContext>(std::move(ctx)));
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(Registry, RequestUserInputAsksTheSessionsPrompter) {
  ToolContext ctx;
  ctx.user_input = std::make_shared<request_user_input::UnsupportedUserInputPrompter>();
  ToolRegistry r = registry(ctx);
  auto args = json(
      R"({"questions":[{"id":"env","header":"Env","question":"Which?","options":[{"label":"a","description":"A"},{"label":"b","description":"B"}]}]})");
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  auto out = dispatch_testing::dispatch(r, "c", "request_user_input", args, tx);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text(), "ToolCallError: request_user_input is not supported in non-interactive mode");
  auto bad = dispatch_testing::dispatch(r, "c", "request_user_input", json(R"({"questions":[]})"), tx);
  EXPECT_EQ(bad.text(), "ToolCallError: request_user_input requires at least one question");
  auto unreadable = dispatch_testing::dispatch(r, "c", "request_user_input", json(R"({})"), tx);
  EXPECT_EQ(unreadable.text(), "JsonError: missing field `questions` at line 1 column 2");
}

}  // namespace
}  // namespace dovek_tools::registry
