// megaplan, cloud_task and megareview through the call frame of the registry's tools, against an
// in-memory launcher that records what it was asked.
#include <gtest/gtest.h>

#include <variant>

#include "async/awaitable.h"
#include "dovek-tools/builtin/dispatch_testing.h"
#include "dovek-tools/service/megaplan/launcher.h"
#include "dovek-tools/service/megareview/launcher.h"
#include "dovek-tools/spawn_testing.h"

namespace dovek_tools {
namespace {

using megaplan::LaunchedRun;
using megaplan::RunKind;
using megaplan::RunLaunchRequest;

std::string kind_text(RunKind k) { return k == RunKind::Planning ? "0" : "1"; }

// Records each operation as one line; answers with its scripted texts.
class FakeRunLauncher final : public megaplan::MegaplanLauncher {
 public:
  dovek_async::Async<std::expected<LaunchedRun, std::string>> launch(
      RunLaunchRequest request, dovek_execution_contracts::cancel::CancelToken) const override {
    std::string repos = "none";
    if (request.repos) {
      repos = std::to_string(request.repos->size());
      for (const auto& r : *request.repos) repos += " " + r.name + "=" + r.spec;
    }
    seen.push_back("launch " + kind_text(request.kind) + " [" + request.request + "] repos " + repos);
    if (refuse) co_return std::unexpected(*refuse);
    co_return LaunchedRun{.task_id = "task-7", .message = "Run started"};
  }
  std::expected<std::string, std::string> status(RunKind kind) const override {
    seen.push_back("status " + kind_text(kind));
    if (refuse) return std::unexpected(*refuse);
    return std::string("running");
  }
  std::expected<std::string, std::string> stop(RunKind kind) const override {
    seen.push_back("stop " + kind_text(kind));
    if (refuse) return std::unexpected(*refuse);
    return std::string("stopped");
  }
  std::optional<std::string> refuse;
  mutable std::vector<std::string> seen;
};

class FakeReviewLauncher final : public megareview::MegareviewLauncher {
 public:
  dovek_async::Async<std::expected<LaunchedRun, std::string>> launch(
      megareview::MegareviewRequest request, dovek_execution_contracts::cancel::CancelToken) const override {
    using S = megareview::ReviewScope;
    std::string scope = std::visit(
        [](const auto& s) -> std::string {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, S::BaseBranch>) return "base_branch [" + s.branch + "]";
          if constexpr (std::is_same_v<T, S::Commit>) return "commit [" + s.commit + "]";
          if constexpr (std::is_same_v<T, S::Custom>) return "custom [" + s.instructions + "]";
          return "uncommitted";
        },
        request.scope.value);
    for (const auto& u : request.untracked) scope += " +" + u;
    seen.push_back("launch " + scope);
    if (refuse) co_return std::unexpected(*refuse);
    co_return LaunchedRun{.task_id = "review-2", .message = "Review started"};
  }
  std::expected<std::string, std::string> status() const override {
    seen.push_back("status");
    return std::string("reviewing");
  }
  std::expected<std::string, std::string> stop() const override {
    seen.push_back("stop");
    return std::string("review stopped");
  }
  std::optional<std::string> refuse;
  mutable std::vector<std::string> seen;
};

struct Row {
  std::string tool, args;
  std::string want;  // the output, or "ToolCallError: ..." / "JsonError: ..."
  std::vector<std::string> seen;
};

class RunTools : public ::testing::Test {
 protected:
  // The model's argument text, unparsed, through the tool the registry builds for a call.
  std::string call(const registry::ToolContext& ctx, const std::string& tool, const std::string& args) {
    auto r = dispatch_testing::registry(ctx);
    const auto& factory = r.factories().at(tool);
    auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
    auto built = factory->build(r.context(), tx, registry::ToolCallArtifacts("call-1"));
    auto out = spawn_testing::run(built->call(args));
    return out ? *out : out.error().to_string();
  }
  void check(const std::vector<Row>& rows) {
    registry::ToolContext ctx;
    ctx.remote_runs = runs;
    ctx.reviews = reviews;
    for (const Row& row : rows) {
      runs->seen.clear();
      reviews->seen.clear();
      EXPECT_EQ(call(ctx, row.tool, row.args), row.want) << row.tool << " " << row.args;
      auto seen = runs->seen;
      seen.insert(seen.end(), reviews->seen.begin(), reviews->seen.end());
      EXPECT_EQ(seen, row.seen) << row.tool << " " << row.args;
    }
  }
  std::shared_ptr<FakeRunLauncher> runs = std::make_shared<FakeRunLauncher>();
  std::shared_ptr<FakeReviewLauncher> reviews = std::make_shared<FakeReviewLauncher>();
};

TEST_F(RunTools, Megaplan) {
  const std::string e = "ToolCallError: ";
  check({
      {"megaplan", R"({})", e + "megaplan requires a non-empty planning request", {}},
      {"megaplan",
       R"({"request":"  plan the port \n"})",
       "Run started (task: task-7)",
       {"launch 0 [plan the port] repos none"}},
      {"megaplan", R"({"request":"\u3000x\u00a0"})", "Run started (task: task-7)", {"launch 0 [x] repos none"}},
      {"megaplan",
       R"({"action":"start","request":"p","repos":[{"name":"api","spec":"org/api"}]})",
       "Run started (task: task-7)",
       {"launch 0 [p] repos 1 api=org/api"}},
      {"megaplan", R"({"request":"p","repos":[]})", "Run started (task: task-7)", {"launch 0 [p] repos 0"}},
      {"megaplan", R"({"request":"   "})", e + "megaplan requires a non-empty planning request", {}},
      {"megaplan", R"({"action":"status","request":""})", "running", {"status 0"}},
      {"megaplan", R"({"action":"stop","request":" ","repos":[]})", "stopped", {"stop 0"}},
      {"megaplan",
       R"({"action":"status","request":"x"})",
       e + "megaplan status/stop do not accept request or repos",
       {}},
      {"megaplan",
       R"({"action":"stop","repos":[{"name":"a","spec":"b"}]})",
       e + "megaplan status/stop do not accept request or repos",
       {}},
      {"megaplan",
       R"({"action":"pause"})",
       "JsonError: unknown variant `pause`, expected one of `start`, `status`, `stop` at line 1 column 17",
       {}},
      {"megaplan", R"({"request":"a","request":"b"})", "JsonError: duplicate field `request` at line 1 column 24", {}},
      {"megaplan",
       R"({"request":"p","repos":[{"name":"a"}]})",
       "JsonError: missing field `spec` at line 1 column 36",
       {}},
      {"megaplan", R"({"request":"p","other":1})", "Run started (task: task-7)", {"launch 0 [p] repos none"}},
  });
}

TEST_F(RunTools, CloudTask) {
  const std::string e = "ToolCallError: ";
  check({
      {"cloud_task",
       R"({"request":"  fix the build  "})",
       "Run started (task: task-7)",
       {"launch 1 [  fix the build  ] repos none"}},
      {"cloud_task", R"({"request":"   "})", e + "cloud_task requires a task prompt", {}},
      {"cloud_task", R"({"action":"start"})", e + "cloud_task requires a task prompt", {}},
      {"cloud_task", R"({"action":"status"})", "running", {"status 1"}},
      {"cloud_task", R"({"action":"stop"})", "stopped", {"stop 1"}},
      {"cloud_task", R"({"action":"status","request":""})", e + "status/stop do not accept task inputs", {}},
      {"cloud_task", R"({"action":"stop","repos":[]})", e + "status/stop do not accept task inputs", {}},
      {"cloud_task",
       R"({"request":"t","repos":[{"untracked":["n.txt"],"name":"w","spec":"."}]})",
       "Run started (task: task-7)",
       {"launch 1 [t] repos 1 w=."}},
  });
}

TEST_F(RunTools, Megareview) {
  const std::string e = "ToolCallError: ";
  check({
      {"megareview", R"({})", e + "megareview start requires scope", {}},
      {"megareview",
       R"({"scope":"uncommitted","untracked":["a.txt","b/c.txt"]})",
       "Review started (task: review-2)",
       {"launch uncommitted +a.txt +b/c.txt"}},
      {"megareview",
       R"({"scope":"uncommitted","commit":"abc"})",
       e + "megareview uncommitted scope accepts no scope fields",
       {}},
      {"megareview",
       R"({"scope":"uncommitted","commit":"  "})",
       "Review started (task: review-2)",
       {"launch uncommitted"}},
      {"megareview",
       R"({"scope":"commit","commit":" abc123 "})",
       "Review started (task: review-2)",
       {"launch commit [abc123]"}},
      {"megareview",
       R"({"scope":"commit","commit":"abc","base_branch":"main"})",
       e + "megareview commit scope has incompatible fields",
       {}},
      {"megareview", R"({"scope":"base_branch"})", e + "megareview base_branch scope requires base_branch", {}},
      {"megareview",
       R"({"scope":"base_branch","base_branch":"main"})",
       "Review started (task: review-2)",
       {"launch base_branch [main]"}},
      {"megareview",
       R"({"scope":"custom","instructions":" "})",
       e + "megareview instructions scope requires instructions",
       {}},
      {"megareview",
       R"({"scope":"custom","instructions":"look at auth"})",
       "Review started (task: review-2)",
       {"launch custom [look at auth]"}},
      {"megareview", R"({"action":"status"})", "reviewing", {"status"}},
      {"megareview", R"({"action":"stop","base_branch":" "})", "review stopped", {"stop"}},
      {"megareview",
       R"({"action":"stop","untracked":["a.txt"]})",
       e + "megareview status/stop do not accept scope fields",
       {}},
      {"megareview",
       R"({"action":"status","scope":"uncommitted"})",
       e + "megareview status/stop do not accept scope fields",
       {}},
      {"megareview",
       R"({"scope":"all"})",
       "JsonError: unknown variant `all`, expected one of `base_branch`, `uncommitted`, `commit`, `custom` at line 1 "
       "column 14",
       {}},
  });
}

TEST_F(RunTools, LauncherRefusalsReachTheModelUnchanged) {
  runs->refuse = "a megaplan run is already active";
  reviews->refuse = "review quota reached";
  check({
      {"megaplan",
       R"({"request":"p"})",
       "ToolCallError: a megaplan run is already active",
       {"launch 0 [p] repos none"}},
      {"cloud_task", R"({"action":"status"})", "ToolCallError: a megaplan run is already active", {"status 1"}},
      {"megareview", R"({"scope":"uncommitted"})", "ToolCallError: review quota reached", {"launch uncommitted"}},
  });
}

// An agent or a one-off run has no launcher: the tool's sentence, whatever else the call holds.
TEST_F(RunTools, WithoutALauncherEachToolSaysWhereItRuns) {
  registry::ToolContext ctx;
  const std::string plan = "ToolCallError: megaplan runs only in the main session, not in an agent or one-off run";
  const std::string cloud = "ToolCallError: cloud_task requires an interactive session";
  const std::string review = "ToolCallError: megareview runs only in the main session, not in an agent or one-off run";
  for (auto [tool, args, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"megaplan", R"({"request":" "})", plan},
           {"megaplan", R"({"action":"status","request":"x"})", plan},
           {"cloud_task", R"({})", cloud},
           {"cloud_task", R"({"action":"stop","request":"x"})", cloud},
           {"megareview", R"({"action":"stop","untracked":["a"]})", review},
           {"megareview", R"({})", review},
       })
    EXPECT_EQ(call(ctx, tool, args), want) << tool << " " << args;
}

// The registry records the launch text as the outcome and a failure as an error outcome.
TEST_F(RunTools, OutcomesThroughTheDispatch) {
  registry::ToolContext ctx;
  ctx.remote_runs = runs;
  auto r = dispatch_testing::registry(std::move(ctx));
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  auto ok = dispatch_testing::dispatch(r, "c1", "megaplan", dispatch_testing::json(R"({"request":"p"})"), tx);
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.text(), "Run started (task: task-7)");
  auto failed = dispatch_testing::dispatch(r, "c2", "megareview", dispatch_testing::json("{}"), tx);
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text(), "ToolCallError: megareview runs only in the main session, not in an agent or one-off run");
}

}  // namespace
}  // namespace dovek_tools
