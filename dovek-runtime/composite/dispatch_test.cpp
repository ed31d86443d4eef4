/*
 * Checks how CompositeDispatch routes calls between a native registry and a replaceable MCP
 * generation, using fake sources whose answers name the source that ran. The fixture builds a
 * composite with one direct tool, one deferred native tool and one MCP tool. Tests then call it by
 * name or through tool_call and read the label in the text to see which target was reached. The
 * last test swaps generations between approve and dispatch, where the shared call id links the two
 * steps.
 */
#include "dovek-runtime/composite/dispatch.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "formats/record.h"

namespace dovek_runtime::composite {
namespace {

namespace ec = dovek_execution_contracts;
using ec::outcome::ApprovalDecision;
using ec::outcome::ToolOutcome;

// Dereferences the result directly, so the text must be valid JSON.
Value parse(std::string_view text) { return *dovek_formats::json::parse(text); }

// Each call gets a runtime of its own, so whatever carries over from approve to dispatch is held
// by the composite and not by the runtime.
template <class T>
T run(dovek_async::Async<T> task) {
  dovek_async::Runtime rt(1);
  return dovek_async::spawn(rt.executor(), std::move(task)).wait();
}

// A source of tools that answers every call with its own label, the tool's name and arguments.
class FakeSource final : public ToolDispatch {
 public:
  FakeSource(std::string label, std::vector<ec::dispatch::ToolDefinition> defs, std::set<std::string> read_only = {})
      : label_(std::move(label)), defs_(std::move(defs)), read_only_(std::move(read_only)) {}
  std::vector<ec::dispatch::ToolDefinition> definitions() const override { return defs_; }
  bool is_read_only(std::string_view name) const override { return read_only_.contains(std::string(name)); }
  bool is_read_only_call(std::string_view name, const Value&) const override { return is_read_only(name); }
  bool allowed_in_mode_call(bool, std::string_view, const Value&) const override { return true; }
  // True for a name this source does not define. That makes "unknown_tool" exclusive in the
  // refusal test.
  bool requires_exclusive_call(std::string_view name, const Value&) const override {
    return std::none_of(defs_.begin(), defs_.end(), [&](const auto& d) { return d.name == name; });
  }
  ec::dispatch::ToolSurface tool_surface(std::string_view) const override { return 0; }
  dovek_async::Async<ApprovalDecision> approve(std::string_view, std::string_view, const Value&,
                                               ec::cancel::CancelToken) const override {
    // Approves everything, so the approval tests depend only on which call was resolved.
    co_return ApprovalDecision::Approve;
  }
  dovek_async::Async<ToolOutcome> dispatch(std::string_view, std::string_view name, Value args, ec::cancel::CancelToken,
                                           ec::progress::ToolChunkTx) const override {
    // The label, name and arguments together show which source ran and what reached it, for
    // example "native ran image_gen {}".
    co_return ToolOutcome::ok(label_ + " ran " + std::string(name) + " " + args.dump());
  }

 private:
  std::string label_;
  std::vector<ec::dispatch::ToolDefinition> defs_;
  std::set<std::string> read_only_;
};

// The dispatcher defines no tools itself; the search tool is described only in the server entry,
// which is what the catalog is built from. The label tells one generation from the next in the
// answers.
McpGeneration docs_generation(std::string label) {
  auto source = std::make_shared<FakeSource>(label, std::vector<ec::dispatch::ToolDefinition>{});
  return {source,
          {{"docs",
            true,
            tool_search::configured_mcp_source(),
            {{"mcp__docs__search", "search", "Search the documentation pages", parse(R"({"properties":{"q":{}}})")}}}},
          nullptr};
}

// Of the native tools only "image_gen" is deferred. Both are read-only in the registry, while the
// docs source lists no read-only tools; the read-only test builds on that difference.
class CompositeTest : public ::testing::Test {
 protected:
  CompositeTest()
      : registry_(std::make_shared<FakeSource>("native",
                                               std::vector<ec::dispatch::ToolDefinition>{
                                                   {"read_file", "Read a file", Value(dovek_formats::json::Object{})},
                                                   {"image_gen", "Make images", Value(dovek_formats::json::Object{})}},
                                               std::set<std::string>{"read_file", "image_gen"})),
        composite_(
            registry_, [](std::string_view n) { return n == "image_gen"; }, docs_generation("mcp-1")) {}

  ToolOutcome call(std::string_view id, std::string_view name, std::string_view args,
                   ec::cancel::CancelToken cancel = {}) {
    // Only the sending half of the channel is used, as no test looks at progress.
    return run(composite_.dispatch(id, name, parse(args), cancel, ec::progress::ToolChunkTx::channel().first));
  }
  ApprovalDecision approve(std::string_view id, std::string_view name, const Value& args) {
    return run(composite_.approve(id, name, args, {}));
  }

  // Declared before `composite_` because members are initialised in this order and the composite
  // is built from it.
  std::shared_ptr<FakeSource> registry_;
  CompositeDispatch composite_;
};

TEST_F(CompositeTest, OffersDirectToolsAndTheSearchPair) {
  std::vector<std::string> names;
  for (const auto& d : composite_.definitions()) names.push_back(d.name);
  // "image_gen" and the MCP tool are missing because deferred tools are reached through the pair
  // instead.
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "tool_call", "tool_search"}));

  // With nothing deferred and no MCP tools, the search pair is not offered either. A direct
  // "tool_search" call still gets a proper empty answer that tells the model not to go on.
  CompositeDispatch empty(
      std::make_shared<FakeSource>("native", std::vector<ec::dispatch::ToolDefinition>{}),
      [](std::string_view) { return false; }, McpGeneration{});
  EXPECT_TRUE(empty.definitions().empty());
  EXPECT_EQ(
      run(empty.dispatch("1", "tool_search", parse(R"({"query":"x"})"), {}, ec::progress::ToolChunkTx::channel().first))
          .text(),
      R"({"next_step":"No matching tool was found. Do not call tool_call.","omitted":0,"tools":[]})");
}

TEST_F(CompositeTest, SearchFindsADeferredToolAndToolCallRunsIt) {
  // "documentation" occurs only in the tool's description, so the search has to look beyond the
  // name.
  auto found = call("1", "tool_search", R"({"query":"search documentation"})");
  ASSERT_FALSE(found.is_error);
  EXPECT_NE(found.text().find(R"("name":"mcp__docs__search")"), std::string::npos);
  auto ran = call("2", "tool_call", R"({"name":"mcp__docs__search","arguments":{"q":"install"}})");
  EXPECT_FALSE(ran.is_error);
  // The target sees the inner name and arguments; the tool_call wrapper is gone.
  EXPECT_EQ(ran.text(), R"(mcp-1 ran mcp__docs__search {"q":"install"})");
  // The same route leads to the registry when the deferred tool is a native one.
  EXPECT_EQ(call("3", "tool_call", R"({"name":"image_gen","arguments":{}})").text(), "native ran image_gen {}");
}

TEST_F(CompositeTest, RefusalsCarryTheirTexts) {
  struct Case {
    std::string name, args, text;
  };
  // The first two call deferred tools by their own names. The third wraps a tool that exists but
  // is not deferred, and the fourth tries to nest the search pair in itself.
  const Case cases[] = {
      {"mcp__docs__search", "{}",
       "Deferred tool 'mcp__docs__search' is not directly callable; use tool_search then tool_call."},
      {"image_gen", "{}", "Deferred tool 'image_gen' is not directly callable; use tool_search then tool_call."},
      {"tool_call", R"({"name":"read_file","arguments":{}})",
       "Tool 'read_file' is unavailable or not deferred; use tool_search for its current schema."},
      {"tool_call", R"({"name":"tool_search","arguments":{}})",
       "tool_call requires a concrete tool name from tool_search; nested discovery calls are not allowed"},
  };
  for (const auto& c : cases) {
    auto out = call("1", c.name, c.args);
    EXPECT_TRUE(out.is_error) << c.name;
    EXPECT_EQ(out.text(), c.text);
    // A call that cannot be resolved has no target to ask, so it is reported as unresolved and
    // treated as exclusive.
    EXPECT_EQ(composite_.dispatch_kind(c.name, parse(c.args)), ec::dispatch::DispatchKind::Unresolved);
    EXPECT_TRUE(composite_.requires_exclusive_call(c.name, parse(c.args)));
  }
  // A name that is neither deferred nor part of the pair goes to the registry unchecked, and the
  // registry decides what to answer.
  EXPECT_EQ(call("1", "unknown_tool", "{}").text(), "native ran unknown_tool {}");
  EXPECT_TRUE(composite_.requires_exclusive_call("unknown_tool", parse("{}")));

  ec::cancel::CancelToken cancelled;
  cancelled.cancel();
  // "nope" would be refused as unavailable, so getting the cancelled text shows that cancellation
  // takes precedence over that refusal.
  EXPECT_EQ(call("1", "tool_call", R"({"name":"nope"})", cancelled).text(), "(cancelled by user)");
}

TEST_F(CompositeTest, ReadOnlyJudgedOnTheResolvedCall) {
  EXPECT_TRUE(composite_.is_read_only("tool_search"));
  // The name alone does not tell which tool will run, so tool_call counts as writing until its
  // arguments are known.
  EXPECT_FALSE(composite_.is_read_only("tool_call"));
  // The answer comes from the target: the registry lists "image_gen" as read-only, while the docs
  // source behind the next call lists nothing.
  EXPECT_TRUE(composite_.is_read_only_call("tool_call", parse(R"({"name":"image_gen","arguments":{}})")));
  EXPECT_FALSE(composite_.is_read_only_call("tool_call", parse(R"({"name":"mcp__docs__search","arguments":{}})")));
  auto effective = composite_.effective_call("tool_call", parse(R"({"name":"image_gen","arguments":{"p":1}})"));
  EXPECT_EQ(effective.name, "image_gen");
  EXPECT_EQ(effective.arguments.dump(), R"({"p":1})");
}

TEST_F(CompositeTest, ApprovedCallRunsWhatWasApprovedAcrossARefresh) {
  Value args = parse(R"({"name":"mcp__docs__search","arguments":{"q":"a"}})");
  ASSERT_EQ(approve("call-1", "tool_call", args), ApprovalDecision::Approve);
  // A refresh between approval and dispatch: the tool is gone from the new generation.
  composite_.set_mcp(
      McpGeneration{std::make_shared<FakeSource>("mcp-2", std::vector<ec::dispatch::ToolDefinition>{}), {}, nullptr});
  // The resolution stored under "call-1" holds the old state, which keeps the first dispatcher
  // alive after the swap. Resolving afresh here would fail as "call-2" does below.
  EXPECT_EQ(call("call-1", "tool_call", args.dump()).text(), R"(mcp-1 ran mcp__docs__search {"q":"a"})");
  // A call that was not approved before the swap resolves against the new generation.
  EXPECT_EQ(call("call-2", "tool_call", args.dump()).text(),
            "Tool 'mcp__docs__search' is unavailable or not deferred; use tool_search for its current schema.");

  // The same name served by another dispatcher in the next generation: the approved one runs.
  composite_.set_mcp(docs_generation("mcp-3"));
  ASSERT_EQ(approve("call-3", "tool_call", args), ApprovalDecision::Approve);
  composite_.set_mcp(docs_generation("mcp-4"));
  // "mcp-4" now serves the same name, so only the label reveals that the approved generation ran.
  // "call-4" was never approved and goes to the current one.
  EXPECT_EQ(call("call-3", "tool_call", args.dump()).text(), R"(mcp-3 ran mcp__docs__search {"q":"a"})");
  EXPECT_EQ(call("call-4", "tool_call", args.dump()).text(), R"(mcp-4 ran mcp__docs__search {"q":"a"})");
}

}  // namespace
}  // namespace dovek_runtime::composite
