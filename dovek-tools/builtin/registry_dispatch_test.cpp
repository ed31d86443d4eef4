#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "dovek-tools/approval.h"
#include "dovek-tools/builtin/dispatch_testing.h"
#include "dovek-tools/builtin/registry/native_factories.h"
#include "dovek-tools/registry.h"
#include "dovek-tools/spawn_testing.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_tools::registry {
namespace {

using dispatch_testing::json;
using dovek_async::Async;
using dovek_execution_contracts::outcome::ApprovalDecision;

using dispatch_testing::registry;

// A tool that reports progress, records a path and image, and waits for the session's cancel.
struct WaitingTool final : mirel_core::tool::ToolDyn {
  ToolChunkTx progress;
  ToolCallArtifacts artifacts;
  CancelToken cancel;
  WaitingTool(ToolChunkTx p, ToolCallArtifacts a, CancelToken c)
      : progress(std::move(p)), artifacts(std::move(a)), cancel(std::move(c)) {}
  std::string name() const override { return "waiting"; }
  Async<ToolDefinition> definition(std::string) const override { co_return ToolDefinition{"waiting", "", {}}; }
  [[nodiscard]] Async<mirel_core::tool::CallResult> call(std::string args) const override {
    progress.send("got " + args);
    artifacts.touched_paths()->push("/w/one");
    artifacts.images()->push(ToolImage{"image/png", dovek_execution_contracts::outcome::share("png"), {}});
    progress.send("waiting");
    co_await cancel.cancelled();
    co_return std::unexpected(mirel_core::tool::ToolError::call("A /w/one\nerror: cancelled"));
  }
};

struct WaitingFactory final : ToolFactory {
  ToolDefinition definition() const override { return {"waiting", "Waits.", dovek_formats::json::Object{}}; }
  std::shared_ptr<const ToolDyn> build(const ToolContext& ctx, ToolChunkTx progress,
                                       const ToolCallArtifacts& artifacts) const override {
    return std::make_shared<WaitingTool>(std::move(progress), artifacts, ctx.cancel);
  }
  bool is_read_only() const override { return false; }
  std::vector<std::string> committed_changes(std::string_view text) const override {
    return native_factories::apply_patch_committed_changes(text);
  }
};

TEST(Registry, DispatchesWithProgressUntilTheSessionCancels) {
  ToolContext ctx;
  ctx.workspace_root = dispatch_testing::temp_workspace();
  auto shared = std::make_shared<const ToolContext>(ctx);
  auto r = ToolRegistry::with_default_tools(shared);
  ASSERT_TRUE(r);
  r->insert("waiting", std::make_shared<WaitingFactory>());

  dovek_async::Runtime rt(2);
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  auto call = spawn_testing::spawn(rt, r->dispatch("c7", "waiting", json(R"({"b":1,"a":[2]})"), {}, tx));
  { auto drop = std::move(tx); }
  std::vector<std::string> chunks;
  (void)dovek_testing::wait_until([&] {
    while (auto c = rx.try_recv()) chunks.push_back(*c);
    return chunks.size() >= 2;
  });
  EXPECT_EQ(chunks, (std::vector<std::string>{R"(got {"a":[2],"b":1})", "waiting"}));
  EXPECT_FALSE(call.is_finished());
  ctx.cancel.cancel();
  ToolOutcome out = call.wait();
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text(), "ToolCallError: A /w/one\nerror: cancelled");
  EXPECT_EQ(out.committed_changes, std::vector<std::string>{"A /w/one"});
  EXPECT_EQ(out.touched_paths, std::vector<std::filesystem::path>{"/w/one"});
  ASSERT_EQ(out.images.size(), 1u);
  EXPECT_EQ(out.images[0].mime_type, "image/png");
  EXPECT_FALSE(out.event);
}

// A tool that answers at once, and a factory that shapes its answer with model content of its own.
struct AnsweringTool final : mirel_core::tool::ToolDyn {
  std::string name() const override { return "answering"; }
  Async<ToolDefinition> definition(std::string) const override { co_return ToolDefinition{"answering", "", {}}; }
  [[nodiscard]] Async<mirel_core::tool::CallResult> call(std::string args) const override {
    co_return "answer to " + args;
  }
};

struct AnsweringFactory final : ToolFactory {
  ToolDefinition definition() const override { return {"answering", "Answers.", dovek_formats::json::Object{}}; }
  std::shared_ptr<const ToolDyn> build(const ToolContext&, ToolChunkTx, const ToolCallArtifacts&) const override {
    return std::make_shared<AnsweringTool>();
  }
  bool is_read_only() const override { return true; }
  ToolOutcome successful_outcome(std::string output) const override {
    ToolOutcome o = ToolOutcome::ok(std::move(output));
    o.model_content = dovek_execution_contracts::outcome::share("set by successful_outcome");
    return o;
  }
};

TEST(Registry, AbsentModelContentClearsWhatTheOutcomeSet) {
  ToolRegistry r = registry({});
  r.insert("answering", std::make_shared<AnsweringFactory>());
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  ToolOutcome out = dispatch_testing::dispatch(r, "c", "answering", json(R"({"z":{"b":true,"a":null},"y":[]})"), tx);
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.text(), R"(answer to {"y":[],"z":{"a":null,"b":true}})");
  EXPECT_EQ(out.model_content, nullptr);
}

// A turn's copy over its own context hands out the very list of the registry it copies; an insert
// gives the registry that takes it a list of its own, whether or not the old one was built.
TEST(Registry, CopiesOverAnotherContextShareTheDefinitionsOfTheirFactories) {
  auto has_answering = [](const std::vector<ToolDefinition>& defs) {
    return std::any_of(defs.begin(), defs.end(), [](const ToolDefinition& d) { return d.name == "answering"; });
  };
  ToolRegistry base = registry({});
  const auto built = base.shared_definitions();
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(*built, base.definitions());
  const ToolRegistry turn(base, std::make_shared<const ToolContext>());
  EXPECT_EQ(turn.shared_definitions(), built);

  for (bool built_first : {true, false}) {
    SCOPED_TRACE(built_first);
    ToolRegistry grown = base;
    if (built_first) {
      EXPECT_EQ(grown.shared_definitions(), built);
    }
    grown.insert("answering", std::make_shared<AnsweringFactory>());
    EXPECT_NE(grown.shared_definitions(), built);
    EXPECT_TRUE(has_answering(*grown.shared_definitions()));
    EXPECT_EQ(grown.shared_definitions()->size(), built->size() + 1);
    EXPECT_FALSE(has_answering(*base.shared_definitions()));
    EXPECT_EQ(base.shared_definitions(), built);
  }
}

}  // namespace
}  // namespace dovek_tools::registry
