#include "dovek-tools/builtin/registry/native_factories.h"

#include <gtest/gtest.h>

#include "dovek-tools/builtin/builtin_tools.h"
#include "dovek-tools/builtin/registry/shell_factories.h"
#include "dovek-tools/service/search_api/web_run.h"
#include "dovek-tools/spawn_testing.h"

namespace dovek_tools::registry::native_factories {
namespace {

using dovek_formats::json::parse;
using dovek_formats::json::Value;

std::shared_ptr<const ToolFactory> factory(NativeTool t) {
  return make_factory(t, /*policy=*/std::nullopt, /*fence=*/nullptr);
}

TEST(NativeFactories, AnswerTheRegistrysQuestions) {
  // read-only, read-only per call, allowed in Plan mode, allowed in Default mode, exclusive
  struct Row {
    NativeTool tool;
    bool ro, ro_call, plan, def, exclusive;
  } rows[] = {
      {NativeTool::ListAvailablePluginsToInstall, true, true, true, true, false},
      {NativeTool::RequestPluginInstall, false, false, false, true, true},
      {NativeTool::RequestServiceConnection, false, false, false, true, true},
      {NativeTool::ImageGen, false, false, false, true, true},
      {NativeTool::Canvas, false, false, false, true, true},
      {NativeTool::Shell, false, false, false, true, true},
      {NativeTool::ShellWait, true, true, true, true, false},
      {NativeTool::ShellStop, false, false, false, true, true},
      {NativeTool::ReadFile, true, true, true, true, false},
      {NativeTool::ViewImage, true, true, true, true, false},
      {NativeTool::ListDir, true, true, true, true, false},
      {NativeTool::Find, true, true, true, true, false},
      {NativeTool::ApplyPatch, false, false, false, true, true},
      {NativeTool::Grep, true, true, true, true, false},
      {NativeTool::WebRun, true, true, true, true, false},
      {NativeTool::ReadSkill, true, true, true, true, false},
      {NativeTool::MemorySearch, true, true, true, true, false},
      {NativeTool::MemoryGet, true, true, true, true, false},
      {NativeTool::MemoryAdd, false, false, false, true, true},
      {NativeTool::MemoryDelete, false, false, false, true, true},
      {NativeTool::SendMessage, false, false, true, true, true},
      {NativeTool::WaitAgent, true, true, true, true, false},
      {NativeTool::ListAgents, true, true, true, true, false},
      {NativeTool::SpawnAgent, false, false, true, true, true},
      {NativeTool::FollowupTask, false, false, true, true, true},
      {NativeTool::InterruptAgent, false, false, true, true, true},
      {NativeTool::ListRootAgents, true, true, true, true, false},
      {NativeTool::MessageRootAgent, false, false, false, true, true},
      {NativeTool::UpdatePlan, true, true, false, true, false},
      {NativeTool::ProposePlan, true, true, true, false, true},
      {NativeTool::RequestUserInput, true, true, true, true, true},
      {NativeTool::CloudTask, false, false, false, true, true},
      {NativeTool::Megaplan, false, false, true, true, true},
      {NativeTool::Megareview, false, false, false, true, true},
  };
  Value args = dovek_formats::json::Object{};
  for (const auto& r : rows) {
    auto f = factory(r.tool);
    SCOPED_TRACE(std::string(tool_name(r.tool)));
    EXPECT_EQ(f->definition().name, tool_name(r.tool));
    EXPECT_EQ(f->tool_surface(), 0);
    EXPECT_EQ(f->is_read_only(), r.ro);
    EXPECT_EQ(f->is_read_only_call(args), r.ro_call);
    EXPECT_EQ(f->allowed_in_mode_call(true, args), r.plan);
    EXPECT_EQ(f->allowed_in_mode_call(false, args), r.def);
    EXPECT_EQ(f->requires_exclusive_call(args), r.exclusive);
  }
}

TEST(NativeFactories, DefineTheirToolsAsTheToolsModulesDo) {
  for (auto i = 0; i <= static_cast<int>(NativeTool::Megareview); ++i) {
    auto t = static_cast<NativeTool>(i);
    SCOPED_TRACE(std::string(tool_name(t)));
    auto d = factory(t)->definition();
    EXPECT_EQ(d, builtin_tools::definition(tool_name(t)));
    EXPECT_FALSE(d.description.empty());
  }
  EXPECT_EQ(factory(NativeTool::CloudTask)->definition().parameters,
            factory(NativeTool::Megaplan)->definition().parameters);
  // Each call gives a definition of its own: taking one apart leaves the next whole.
  auto taken = factory(NativeTool::Shell)->definition();
  auto schema = std::move(taken.parameters);
  EXPECT_EQ(factory(NativeTool::Shell)->definition(), builtin_tools::definition(tool_name(NativeTool::Shell)));
}

TEST(NativeFactories, JudgeSomeCallsByTheirArguments) {
  // tool, arguments, read-only per call, allowed in Plan mode, exclusive
  struct Row {
    NativeTool tool;
    const char* args;
    bool ro_call, plan, exclusive;
  } rows[] = {
      {NativeTool::WriteStdin, R"({"session_id":3})", true, true, false},
      {NativeTool::WriteStdin, R"({"session_id":3,"chars":""})", true, true, false},
      {NativeTool::WriteStdin, R"({"session_id":3,"chars":"ls\n"})", false, false, true},
      {NativeTool::WriteStdin, R"({"chars":""})", false, false, true},
      {NativeTool::AutomationUpdate, R"({"mode":"list"})", true, true, false},
      {NativeTool::AutomationUpdate, R"({"mode":"create","prompt":"x"})", false, false, true},
      {NativeTool::AutomationUpdate, R"({"mode":"pause"})", false, false, true},
      {NativeTool::CloudTask, R"({"action":"status"})", false, true, true},
      {NativeTool::CloudTask, R"({"action":"stop","repos":7})", false, true, true},
      {NativeTool::CloudTask, R"({"action":"start"})", false, false, true},
      {NativeTool::CloudTask, R"({})", false, false, true},
      {NativeTool::CloudTask, R"(["status"])", false, false, true},
      {NativeTool::Megareview, R"({"action":"stop","scope":"commit"})", false, true, true},
      {NativeTool::Megareview, R"({"action":"stop","scope":"everything"})", false, false, true},
      {NativeTool::Megareview, R"({"scope":"commit"})", false, false, true},
  };
  for (const auto& r : rows) {
    auto f = factory(r.tool);
    Value args = *parse(r.args);
    SCOPED_TRACE(std::string(tool_name(r.tool)) + " " + r.args);
    EXPECT_EQ(f->is_read_only_call(args), r.ro_call);
    EXPECT_EQ(f->allowed_in_mode_call(true, args), r.plan);
    EXPECT_TRUE(f->allowed_in_mode_call(false, args));
    EXPECT_EQ(f->requires_exclusive_call(args), r.exclusive);
  }
}

TEST(NativeFactories, PlanToolsProduceEventsFromValidArguments) {
  auto update = factory(NativeTool::UpdatePlan);
  auto ev = update->outcome_event(*parse(R"({"explanation":" \n","plan":[{"step":" a\tb ","status":"completed"}]})"));
  ASSERT_TRUE(ev);
  auto& u = std::get<ToolOutcomeEvent::PlanUpdated>(ev->value).update;
  EXPECT_FALSE(u.explanation);
  EXPECT_EQ(u.plan[0].step, "a b");
  EXPECT_FALSE(update->outcome_event(*parse(R"({"plan":[{"step":"\u0007","status":"pending"}]})")));
  EXPECT_FALSE(update->outcome_event(*parse(R"({"plan":[],"extra":1})")));

  auto propose = factory(NativeTool::ProposePlan);
  auto p = propose->outcome_event(*parse(R"({"plan":"  "})"));  // not validated here
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<ToolOutcomeEvent::PlanProposed>(p->value).plan.plan, "  ");
  EXPECT_FALSE(propose->outcome_event(*parse(R"({"plan":"x","why":"y"})")));
}

TEST(NativeFactories, ApplyPatchShowsTheModelOnlyTheChanges) {
  const std::string note =
      "\nDiff bodies are display-only and may be truncated; full original contents are not retained.";
  struct Case {
    std::string output;
    std::vector<std::string> changes;
    std::string model;
  } cases[] = {
      {"M src/a.rs (+1 -1)\n@@ body\nA new.txt (+2 -0)\n",
       {"M src/a.rs (+1 -1)", "A new.txt (+2 -0)"},
       "M src/a.rs (+1 -1)\nA new.txt (+2 -0)" + note},
      {"A one\r\nerror: two failed\nD later\n", {"A one"}, "A one\nerror: two failed\nD later\n" + note},
      {"parse error: bad\nM x\n", {}, "parse error: bad\nM x\n"},
      {"MM x\nX y\n\nR\n", {"R"}, "R" + note},
      {"nothing changed", {}, "nothing changed"},
  };
  auto f = factory(NativeTool::ApplyPatch);
  for (const auto& c : cases) {
    EXPECT_EQ(f->committed_changes(c.output), c.changes) << c.output;
    EXPECT_EQ(f->model_content(c.output), c.model) << c.output;
  }
}

TEST(NativeFactories, ShapeShellCanvasAndSearchResults) {
  auto shell =
      factory(NativeTool::Shell)
          ->successful_outcome(
              R"({"shell_command":{"command":"sleep 9","state":{"running":{"process_id":4}}},"content":"out\nnote\nnote","ui_hidden_suffix_lines":2})");
  EXPECT_FALSE(shell.is_error);
  EXPECT_EQ(shell.text(), "out\nnote\nnote");
  EXPECT_EQ(shell.ui_hidden_suffix_lines, 2);
  ASSERT_TRUE(shell.shell_command);
  EXPECT_EQ(shell.shell_command->command, "sleep 9");
  auto bad = shell_factories::outcome_from_shell_output("plain");
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.text().starts_with("internal: failed to decode structured shell output: ")) << bad.text();

  auto canvas = factory(NativeTool::Canvas);
  auto c = canvas->successful_outcome(R"({"id":"c1","title":"T","path":"/p","authoring":{}})");
  EXPECT_FALSE(c.is_error);
  ASSERT_TRUE(c.canvas);
  EXPECT_EQ(c.canvas->id, "c1");
  EXPECT_EQ(canvas->successful_outcome(R"({"id":"c1"})").text(), "Canvas returned an invalid reference.");

  auto web = factory(NativeTool::WebRun);
  struct Case {
    const char* output;
    bool is_error;
    const char* content;
  } cases[] = {
      {R"({"output":"found","is_error":false})", false, "found"},
      {R"({"output":"quota","is_error":true})", true, "quota"},
      {R"({"output":"x"})", true, "Search API returned invalid evidence"},
      {R"({"output":"x","is_error":false,"is_error":true})", true, "Search API returned invalid evidence"},
      {R"({"output":"x","is_error":false} 1)", true, "Search API returned invalid evidence"},
      {R"(["x",false])", true, "Search API returned invalid evidence"},
  };
  for (const auto& w : cases) {
    auto o = web->successful_outcome(w.output);
    EXPECT_EQ(o.is_error, w.is_error) << w.output;
    EXPECT_EQ(o.text(), w.content) << w.output;
  }
}

TEST(NativeFactories, WebRunIsBuiltOverTheSessionsBackend) {
  ToolContext ctx;
  ctx.web_context = "session-1";
  ctx.search_backend = search_api::SearchBackend::unavailable("offline");
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  auto tool = factory(NativeTool::WebRun)->build(ctx, tx, ToolCallArtifacts("c"));
  ASSERT_NE(dynamic_cast<const search_api::WebRunTool*>(tool.get()), nullptr);
  EXPECT_EQ(spawn_testing::run(tool->call(R"({"time":[{"utc_offset":"+01:00"}]})")).error().to_string(),
            "ToolCallError: Search API unavailable: offline");
}

}  // namespace
}  // namespace dovek_tools::registry::native_factories
