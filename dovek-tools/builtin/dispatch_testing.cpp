#include "dovek-tools/builtin/dispatch_testing.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "dovek-tools/service/search_api/web_run.h"
#include "dovek-tools/spawn_testing.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "testing/temp_home.h"

namespace dovek_tools::dispatch_testing {

ToolOutcome dispatch(const ToolDispatch& d, std::string_view call_id, std::string_view name, Value args,
                     dovek_execution_contracts::progress::ToolChunkTx progress) {
  return spawn_testing::run(d.dispatch(call_id, name, std::move(args), {}, std::move(progress)));
}

ApprovalDecision approve(const ToolDispatch& d, std::string_view call_id, std::string_view name, const Value& args) {
  return spawn_testing::run(d.approve(call_id, name, args, {}));
}

Value json(std::string_view text) {
  auto v = dovek_formats::json::parse(text);
  // Malformed text throws with the parser's own message, so a typing slip in a test's literal
  // shows as such.
  if (!v) throw std::invalid_argument(v.error().to_string());
  return std::move(*v);
}

// One per test process, removed when it exits.
std::filesystem::path temp_workspace() {
  static const dovek_testing::TempDir dir;
  return dir.path();
}

registry::ToolRegistry registry(registry::ToolContext ctx) {
  if (ctx.workspace_root.empty()) ctx.workspace_root = temp_workspace();
  // A session's context has both; a test that is about their absence builds its own registry.
  if (!ctx.search_backend) ctx.search_backend = search_api::SearchBackend::unavailable("offline");
  if (!ctx.canvas_manager) ctx.canvas_manager = std::make_shared<canvas::CanvasManager>(std::nullopt, nullptr);
  auto r = registry::ToolRegistry::with_default_tools(std::make_shared<const registry::ToolContext>(std::move(ctx)));
  EXPECT_TRUE(r);
  return std::move(*r);
}

}  // namespace dovek_tools::dispatch_testing
