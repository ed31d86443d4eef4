/*
 * Puts the composite dispatcher between labelled fake sources and reads from the outcome text
 * which source answered, so "mcp-1 ran ..." proves the route as well as the result. The fixture
 * joins a native source holding one direct and one deferred tool with an MCP generation offering
 * one tool. Tests approve or dispatch calls, swap the generation with set_mcp between those steps,
 * and check what each later call reaches. The asking copy is checked through the names its
 * prompter and sources recorded. The cache tests compare catalog addresses to tell a shared
 * catalog from a rebuilt one.
 */
#include "dovek-runtime/composite/session_dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <tuple>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-runtime/tool_search/search.h"
#include "dovek-tools/approval.h"
#include "formats/record.h"

namespace dovek_runtime::composite {
namespace {

namespace ec = dovek_execution_contracts;
using ec::outcome::ApprovalDecision;
using ec::outcome::ToolOutcome;

// The result is dereferenced unchecked, so the text must be valid JSON.
Value parse(std::string_view text) { return *dovek_formats::json::parse(text); }

// Blocks until the task has finished. The runtime is local and wait returns before it is
// destroyed, so the task never outlives its executor.
template <class T>
T run(dovek_async::Async<T> task) {
  dovek_async::Runtime rt(1);
  return dovek_async::spawn(rt.executor(), std::move(task)).wait();
}

// A source of tools that answers every call with its own label, the tool's name and arguments,
// and notes the names it was asked to approve, denying those in `deny`.
class FakeSource final : public ToolDispatch {
 public:
  FakeSource(std::string label, std::vector<ec::dispatch::ToolDefinition> defs, std::set<std::string> read_only = {})
      : label_(std::move(label)), defs_(std::move(defs)), read_only_(std::move(read_only)) {}
  std::vector<ec::dispatch::ToolDefinition> definitions() const override { return defs_; }
  // The list handed out whole when set, as a registry hands out its own.
  std::shared_ptr<const std::vector<ec::dispatch::ToolDefinition>> shared_definitions() const override {
    // Without a preset list the base class decides what is handed out, so both ways of obtaining
    // the list can be tested with one fake.
    return shared ? shared : ToolDispatch::shared_definitions();
  }
  bool is_read_only(std::string_view name) const override { return read_only_.contains(std::string(name)); }
  bool is_read_only_call(std::string_view name, const Value&) const override { return is_read_only(name); }
  bool allowed_in_mode_call(bool, std::string_view, const Value&) const override { return true; }
  // A name outside this source's own definitions counts as exclusive. A fake built with an empty
  // list, as docs_generation does, therefore answers true for every name.
  bool requires_exclusive_call(std::string_view name, const Value&) const override {
    return std::none_of(defs_.begin(), defs_.end(), [&](const auto& d) { return d.name == name; });
  }
  ec::dispatch::ToolSurface tool_surface(std::string_view) const override { return 0; }
  // The name is noted before the decision is made, so a denied call also appears in `approved`.
  // That is how a test tells a denial by the source from one that never reached it.
  dovek_async::Async<ApprovalDecision> approve(std::string_view, std::string_view name, const Value&,
                                               ec::cancel::CancelToken) const override {
    {
      // Approvals may run on several loops at once, so the list is guarded. The inner block
      // releases the lock before the coroutine returns.
      std::lock_guard lock(mu);
      approved.emplace_back(name);
    }
    co_return deny.contains(std::string(name)) ? ApprovalDecision::Deny : ApprovalDecision::Approve;
  }
  // The arguments are dumped back into the text, so label "native", name "read_file" and
  // {"path":"a"} give: native ran read_file {"path":"a"}. Any mix-up of source, name or arguments
  // changes the string.
  dovek_async::Async<ToolOutcome> dispatch(std::string_view, std::string_view name, Value args, ec::cancel::CancelToken,
                                           ec::progress::ToolChunkTx) const override {
    co_return ToolOutcome::ok(label_ + " ran " + std::string(name) + " " + args.dump());
  }

  // Open to tests so that they can change the denials after the dispatcher has been built over
  // this source.
  std::set<std::string> deny;
  std::shared_ptr<const std::vector<ec::dispatch::ToolDefinition>> shared;
  mutable std::mutex mu;
  // Mutable, like its mutex, because approve is const and because tests clear it through a pointer
  // to const.
  mutable std::vector<std::string> approved;

 private:
  std::string label_;
  std::vector<ec::dispatch::ToolDefinition> defs_;
  std::set<std::string> read_only_;
};

// Answers with `answer` and notes each request as "tool|label|input".
class RecordingPrompter final : public dovek_tools::approval::ApprovalPrompter {
 public:
  explicit RecordingPrompter(ApprovalDecision answer) : answer_(answer) {}
  dovek_async::Async<ApprovalDecision> approve(dovek_tools::approval::ApprovalRequest request,
                                               ec::cancel::CancelToken) const override {
    // Requests must hold the ExternalTool alternative; std::get throws on another one, which would
    // end the approval with an exception.
    const auto& t = std::get<dovek_tools::approval::ApprovalRequest::ExternalTool>(request.value);
    {
      std::lock_guard lock(mu);
      // The middle part is the request's cwd, so a prompter made for "/work/project" records that
      // path between the two bars.
      asked.push_back(t.tool + "|" + t.cwd + "|" + t.input_json);
    }
    co_return answer_;
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> asked;

 private:
  ApprovalDecision answer_;
};

// The tool is announced only through the server entry; the source itself defines nothing and marks
// nothing read-only, so calls to this tool count as changing. The label does not appear in the
// server entry, so two generations with different labels describe equal tools and differ only in
// who answers.
McpGeneration docs_generation(std::string label) {
  auto source = std::make_shared<FakeSource>(label, std::vector<ec::dispatch::ToolDefinition>{});
  return {source,
          {{"docs",
            true,
            tool_search::configured_mcp_source(),
            {{"mcp__docs__search", "search", "Search the documentation pages", parse(R"({"properties":{"q":{}}})")}}}},
          nullptr};
}

// image_gen is both deferred and read-only, while read_file is direct and read-only. That lets the
// tests separate how a tool may be called from whether calling it needs asking.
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

  // Each call gets its own chunk channel that nobody reads. The unused half lives until the full
  // expression ends, which is after run has returned.
  ToolOutcome call(std::string_view id, std::string_view name, std::string_view args,
                   ec::cancel::CancelToken cancel = {}) {
    return run(composite_.dispatch(id, name, parse(args), cancel, ec::progress::ToolChunkTx::channel().first));
  }
  ApprovalDecision approve(std::string_view id, std::string_view name, const Value& args) {
    return run(composite_.approve(id, name, args, {}));
  }

  // Must stay declared before composite_: members are initialised in declaration order, and
  // composite_ is constructed from this pointer.
  std::shared_ptr<FakeSource> registry_;
  CompositeDispatch composite_;
};

TEST_F(CompositeTest, OffersDirectToolsAndTheSearchPair) {
  std::vector<std::string> names;
  // The comparison covers order as well as content. image_gen and the MCP tool are missing from
  // the list because they are deferred and reachable only through the pair.
  for (const auto& d : composite_.definitions()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "tool_call", "tool_search"}));

  // With nothing deferred there is nothing to search for, so the pair is not offered. A
  // tool_search call still gets a proper empty result, which tells the model not to go on to
  // tool_call.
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
  auto found = call("1", "tool_search", R"({"query":"search documentation"})");
  ASSERT_FALSE(found.is_error);
  EXPECT_NE(found.text().find(R"("name":"mcp__docs__search")"), std::string::npos);
  // Only the inner arguments reach the target: the source sees {"q":"install"} under the tool's
  // own name, not the tool_call wrapper.
  auto ran = call("2", "tool_call", R"({"name":"mcp__docs__search","arguments":{"q":"install"}})");
  EXPECT_FALSE(ran.is_error);
  EXPECT_EQ(ran.text(), R"(mcp-1 ran mcp__docs__search {"q":"install"})");
  // A deferred native tool takes the same path but lands at the native source, so tool_call
  // chooses the source by the inner name.
  EXPECT_EQ(call("3", "tool_call", R"({"name":"image_gen","arguments":{}})").text(), "native ran image_gen {}");
}

TEST_F(CompositeTest, RefusalsCarryTheirTexts) {
  struct Case {
    std::string name, args, text;
  };
  // Four ways to miss: a deferred tool called directly, from MCP and from the native side, then
  // tool_call naming a direct tool, and tool_call naming one of the pair. The texts are compared
  // whole, so rewording one needs a change here.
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
    // A refused call has no target to ask about its nature, so it is reported as unresolved and
    // treated as exclusive.
    EXPECT_EQ(composite_.dispatch_kind(c.name, parse(c.args)), ec::dispatch::DispatchKind::Unresolved);
    EXPECT_TRUE(composite_.requires_exclusive_call(c.name, parse(c.args)));
  }
  // An unknown direct name is not refused by the composite; it goes to the native source, which
  // gives its own answer.
  EXPECT_EQ(call("1", "unknown_tool", "{}").text(), "native ran unknown_tool {}");
  EXPECT_TRUE(composite_.requires_exclusive_call("unknown_tool", parse("{}")));

  // The token is cancelled before the call starts. The call names no known tool, yet the
  // cancellation text comes back, so cancellation takes precedence over the resolution error.
  ec::cancel::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(call("1", "tool_call", R"({"name":"nope"})", cancelled).text(), "(cancelled by user)");
}

TEST_F(CompositeTest, ReadOnlyJudgedOnTheResolvedCall) {
  EXPECT_TRUE(composite_.is_read_only("tool_search"));
  // The name alone does not say which tool would run, so tool_call is not read-only until its
  // arguments are known.
  EXPECT_FALSE(composite_.is_read_only("tool_call"));
  EXPECT_TRUE(composite_.is_read_only_call("tool_call", parse(R"({"name":"image_gen","arguments":{}})")));
  // The answer follows the target: docs_generation gives its source no read-only names, while the
  // fixture marks image_gen as read-only.
  EXPECT_FALSE(composite_.is_read_only_call("tool_call", parse(R"({"name":"mcp__docs__search","arguments":{}})")));
  // The wrapper is removed from both name and arguments, leaving what the target will receive.
  auto effective = composite_.effective_call("tool_call", parse(R"({"name":"image_gen","arguments":{"p":1}})"));
  EXPECT_EQ(effective.name, "image_gen");
  EXPECT_EQ(effective.arguments.dump(), R"({"p":1})");
}

TEST_F(CompositeTest, ApprovedCallRunsWhatWasApprovedAcrossARefresh) {
  Value args = parse(R"({"name":"mcp__docs__search","arguments":{"q":"a"}})");
  // Approval binds the call to the dispatcher that was current at this moment. The expectations
  // after the swaps rest on that binding.
  ASSERT_EQ(approve("call-1", "tool_call", args), ApprovalDecision::Approve);
  // A refresh between approval and dispatch: the tool is gone from the new generation.
  composite_.set_mcp(
      McpGeneration{std::make_shared<FakeSource>("mcp-2", std::vector<ec::dispatch::ToolDefinition>{}), {}, nullptr});
  EXPECT_EQ(call("call-1", "tool_call", args.dump()).text(), R"(mcp-1 ran mcp__docs__search {"q":"a"})");
  // A call that was not approved before the swap resolves against the new generation.
  EXPECT_EQ(call("call-2", "tool_call", args.dump()).text(),
            "Tool 'mcp__docs__search' is unavailable or not deferred; use tool_search for its current schema.");

  // The same name served by another dispatcher in the next generation: the approved one runs.
  composite_.set_mcp(docs_generation("mcp-3"));
  ASSERT_EQ(approve("call-3", "tool_call", args), ApprovalDecision::Approve);
  composite_.set_mcp(docs_generation("mcp-4"));
  // Approved under mcp-3 and dispatched after mcp-4 took over, call-3 still runs on mcp-3. The
  // unapproved call-4 below has the same arguments and goes to mcp-4, so the approval alone makes
  // the difference.
  EXPECT_EQ(call("call-3", "tool_call", args.dump()).text(), R"(mcp-3 ran mcp__docs__search {"q":"a"})");
  EXPECT_EQ(call("call-4", "tool_call", args.dump()).text(), R"(mcp-4 ran mcp__docs__search {"q":"a"})");
}

// A call id may repeat (ids numbered afresh each turn, empty ids): an approval is taken only by
// the call it was given for, never by another call of the same id.
TEST_F(CompositeTest, AnApprovalIsTakenOnlyByTheCallItWasGivenFor) {
  const std::string search = R"({"name":"mcp__docs__search","arguments":{"q":"a"}})";
  // One approval left without a dispatch (its turn was stopped), then another call of its id.
  ASSERT_EQ(approve("call_0", "tool_call", parse(search)), ApprovalDecision::Approve);
  // The id matches the waiting approval but the name and arguments do not, so this call must run
  // as itself and not as the approved search.
  EXPECT_EQ(call("call_0", "read_file", R"({"path":"a"})").text(), R"(native ran read_file {"path":"a"})");
  EXPECT_EQ(call("call_0", "tool_call", search).text(), R"(mcp-1 ran mcp__docs__search {"q":"a"})");

  // Two calls of one batch under one empty id: each runs its own arguments.
  ASSERT_EQ(approve("", "read_file", parse(R"({"path":"a"})")), ApprovalDecision::Approve);
  // The second approval must not replace the first, although both share the empty id and the tool
  // name; only the arguments tell them apart.
  ASSERT_EQ(approve("", "read_file", parse(R"({"path":"b"})")), ApprovalDecision::Approve);
  EXPECT_EQ(call("", "read_file", R"({"path":"a"})").text(), R"(native ran read_file {"path":"a"})");
  EXPECT_EQ(call("", "read_file", R"({"path":"b"})").text(), R"(native ran read_file {"path":"b"})");
}

// Approvals from several loops at once all hold: each call runs what was approved for it.
TEST_F(CompositeTest, ApprovalsFromSeveralLoopsAtOnceAllHold) {
  Value args = parse(R"({"name":"mcp__docs__search","arguments":{"q":"a"}})");
  std::vector<std::string> ids;
  // All ids are in place before the first task is spawned, so the vector cannot reallocate and
  // move a string that a running task may still view.
  for (int i = 0; i < 32; ++i) ids.push_back("call-" + std::to_string(i));
  {
    // The block ends the runtime before the swap below. The ids and arguments are declared outside
    // it and so outlive every task.
    dovek_async::Runtime rt(4);
    std::vector<dovek_async::TaskHandle<ApprovalDecision>> approving;
    for (const auto& id : ids)
      approving.push_back(dovek_async::spawn(rt.executor(), composite_.approve(id, "tool_call", args, {})));
    // All approvals must be complete before the generation changes, or a late one would be
    // resolved against the new generation.
    for (auto& a : approving) ASSERT_EQ(a.wait(), ApprovalDecision::Approve);
  }
  // The new generation offers no tools, so a lost approval shows up as an "unavailable" error and
  // cannot pass by resolving again.
  composite_.set_mcp(
      McpGeneration{std::make_shared<FakeSource>("mcp-2", std::vector<ec::dispatch::ToolDefinition>{}), {}, nullptr});
  for (const auto& id : ids)
    EXPECT_EQ(call(id, "tool_call", args.dump()).text(), R"(mcp-1 ran mcp__docs__search {"q":"a"})") << id;
}

TEST_F(CompositeTest, AskingCopyPutsOnlyChangingCallsToItsApprover) {
  const auto Approve = ApprovalDecision::Approve;
  const auto Deny = ApprovalDecision::Deny;
  // The cast holds because the fixture's generation was built by docs_generation over a
  // FakeSource, and this test does not swap it.
  auto mcp = std::static_pointer_cast<const FakeSource>(composite_.mcp());
  // write_file is neither defined nor read-only in the fixture, so it counts as changing. Denying
  // it at the source shows that the prompter's approval does not override the target.
  registry_->deny = {"write_file"};
  struct Case {
    ApprovalDecision answer;
    std::string name, args;
    std::string asked;   // what the approver was asked, "" when it was not
    std::string target;  // the source that approved after it, "" for none
    // What the asking copy returns in the end, whichever of the two gave the deciding answer.
    ApprovalDecision decision;
  };
  const Case cases[] = {
      // Read-only for its target, directly or through tool_call: only the target decides.
      {Deny, "read_file", "{}", "", "native read_file", Approve},
      {Deny, "tool_call", R"({"name":"image_gen","arguments":{}})", "", "native image_gen", Approve},
      {Deny, "tool_search", R"({"query":"x"})", "", "", Approve},
      // Changing calls are asked with the resolved name and arguments, keys in byte order; a
      // denial ends there.
      {Deny, "unknown_tool", R"({"b":1,"a":[2]})", R"(unknown_tool|/work/project|{"a":[2],"b":1})", "", Deny},
      {Deny, "tool_call", R"({"name":"mcp__docs__search","arguments":{"q":"x","a":1}})",
       R"(mcp__docs__search|/work/project|{"a":1,"q":"x"})", "", Deny},
      // An approval goes on to the target, whose answer is the result.
      {Approve, "unknown_tool", "{}", "unknown_tool|/work/project|{}", "native unknown_tool", Approve},
      {Approve, "write_file", "{}", "write_file|/work/project|{}", "native write_file", Deny},
      {Approve, "tool_call", R"({"name":"mcp__docs__search","arguments":{}})", "mcp__docs__search|/work/project|{}",
       "mcp mcp__docs__search", Approve},
      // A call that does not resolve is approved unasked; its dispatch reports the error.
      {Deny, "mcp__docs__search", "{}", "", "", Approve},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    // Both sources are shared by all rows and by the original dispatch, so names left from the
    // previous row must go first.
    registry_->approved.clear();
    mcp->approved.clear();
    auto prompter = std::make_shared<RecordingPrompter>(c.answer);
    CompositeDispatch asking = composite_.asking_for_changes(prompter, "/work/project");
    EXPECT_EQ(run(asking.approve("1", c.name, parse(c.args), {})), c.decision);
    EXPECT_EQ(prompter->asked, c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
    // Gathered before the original dispatch is asked below, because its approvals are noted in the
    // same lists and would add a second entry.
    std::vector<std::string> targets;
    for (const auto& n : registry_->approved) targets.push_back("native " + n);
    for (const auto& n : mcp->approved) targets.push_back("mcp " + n);
    EXPECT_EQ(targets, c.target.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.target});
    // The dispatch it was made from asks nobody.
    EXPECT_EQ(run(composite_.approve("1", c.name, parse(c.args), {})), c.name == "write_file" ? Deny : Approve);
    // The count is unchanged after the original's approval, which shows that the prompter belongs
    // to the copy alone.
    EXPECT_EQ(prompter->asked.size(), c.asked.empty() ? 0u : 1u);
  }
}

TEST_F(CompositeTest, AskingCopySharesRefreshesButNotApprovals) {
  // Copy and original use the same sources but keep separate approvals, so one call id can stand
  // for different decisions in each.
  auto asking = composite_.asking_for_changes(std::make_shared<RecordingPrompter>(ApprovalDecision::Approve), "/w");
  Value args = parse(R"({"name":"mcp__docs__search","arguments":{"q":"a"}})");
  ASSERT_EQ(run(asking.approve("call-1", "tool_call", args, {})), ApprovalDecision::Approve);
  composite_.set_mcp(docs_generation("mcp-2"));
  // The swap was made through the original, yet the copy reports the same state, so a refresh need
  // not be repeated for each copy.
  EXPECT_EQ(asking.state(), composite_.state());
  // The copy runs what it approved; the same call id through the original is resolved afresh.
  EXPECT_EQ(
      run(composite_.dispatch("call-1", "tool_call", args, {}, ec::progress::ToolChunkTx::channel().first)).text(),
      R"(mcp-2 ran mcp__docs__search {"q":"a"})");
  EXPECT_EQ(run(asking.dispatch("call-1", "tool_call", args, {}, ec::progress::ToolChunkTx::channel().first)).text(),
            R"(mcp-1 ran mcp__docs__search {"q":"a"})");
}

// Dispatches over one cache share a catalog while what it is built from stays equal, and build
// a new one that shows any change: a native tool's definition, an MCP tool, a server's state.
TEST(CatalogCacheTest, SharedWhileTheSourcesStayEqualAndRebuiltOnAnyChange) {
  // Builds a new source and list on every call, so sharing between two dispatches must come from
  // equal contents and not from one list object.
  auto natives = [](std::string read_file) {
    return std::make_shared<FakeSource>("native",
                                        std::vector<ec::dispatch::ToolDefinition>{
                                            {"read_file", std::move(read_file), Value(dovek_formats::json::Object{})},
                                            {"image_gen", "Make images", Value(dovek_formats::json::Object{})}});
  };
  auto deferred = [](std::string_view n) { return n == "image_gen"; };
  auto catalogs = std::make_shared<CatalogCache>();
  const CompositeDispatch first(natives("Read a file"), deferred, docs_generation("mcp-1"), catalogs);
  // Only the label differs from the dispatch above. It is not part of what the catalog is built
  // from, so the catalog is still shared.
  const CompositeDispatch again(natives("Read a file"), deferred, docs_generation("mcp-2"), catalogs);
  // Equal addresses mean one catalog object. Both dispatches are alive here, so a match cannot
  // come from reused memory.
  EXPECT_EQ(&first.state()->catalog, &again.state()->catalog);
  EXPECT_EQ(first.definitions(), again.definitions());

  // The query has a word from each deferred tool's description, "documentation" for the MCP tool
  // and "images" for image_gen, so a stale index on either side could show in the result.
  auto searched = [](const CompositeDispatch& d) {
    return tool_search::run_query(d.state()->catalog, parse(R"({"query":"documentation images"})")).text();
  };
  struct Case {
    std::string name;
    std::string read_file;
    std::function<void(McpGeneration&)> change;
  };
  // Each row changes one input and leaves the others equal. The first alters the native text and
  // so needs no edit to the generation.
  const std::vector<Case> cases = {
      {"native definition", "Read a text file", [](McpGeneration&) {}},
      {"MCP tool", "Read a file", [](McpGeneration& g) { g.servers[0].tools[0].description = "Search the wiki"; }},
      {"server state", "Read a file", [](McpGeneration& g) { g.servers[0].usable = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpGeneration gen = docs_generation("mcp-3");
    c.change(gen);
    // Uses the cache that has already served `first`, so an unnoticed change would hand back an
    // old catalog.
    const CompositeDispatch changed(natives(c.read_file), deferred, std::move(gen), catalogs);
    EXPECT_NE(&first.state()->catalog, &changed.state()->catalog);
    // Built from the same changed inputs over an empty cache, this is the reference for what a
    // full build gives.
    const CompositeDispatch fresh(
        natives(c.read_file), deferred,
        [&] {
          McpGeneration g = docs_generation("mcp-4");
          c.change(g);
          return g;
        }(),
        std::make_shared<CatalogCache>());
    auto shown = [&](const CompositeDispatch& d) {
      return std::make_tuple(d.definitions(), d.state()->catalog.tools, d.state()->catalog.directory, searched(d));
    };
    // The two checks work together: differing from `first` proves the change is visible, and
    // matching `fresh` proves that nothing old was kept.
    EXPECT_NE(shown(changed), shown(first));
    EXPECT_EQ(shown(changed), shown(fresh));
  }
}

// A dispatch over the very list the last catalog was built from shares that catalog without
// comparing the natives again; which of them are deferred and the MCP side still count.
TEST(CatalogCacheTest, TheSameSharedListStillRebuildsForOtherMarksOrServers) {
  const std::vector<ec::dispatch::ToolDefinition> defs = {
      {"read_file", "Read a file", Value(dovek_formats::json::Object{})},
      {"image_gen", "Make images", parse(R"({"properties":{"prompt":{}}})")}};
  auto list = std::make_shared<const std::vector<ec::dispatch::ToolDefinition>>(defs);
  // The fake's own definitions are copied from the list before the pointer is moved in, so
  // definitions() and shared_definitions() agree.
  auto source = [](std::shared_ptr<const std::vector<ec::dispatch::ToolDefinition>> shared) {
    auto s = std::make_shared<FakeSource>("native", *shared);
    s->shared = std::move(shared);
    return s;
  };
  auto image_gen_deferred = [](std::string_view n) { return n == "image_gen"; };
  auto none_deferred = [](std::string_view) { return false; };
  struct Case {
    std::string name;
    bool same_list;
    bool image_gen_deferred;
    bool server_usable;
    bool shared;
  };
  // An equal list at another address still shares, since contents are compared when the pointers
  // differ. Other marks or another server state rebuild even when the list is the very same
  // object.
  const std::vector<Case> cases = {
      {"same list", true, true, true, true},
      {"an equal list", false, true, true, true},
      {"other marks", true, false, true, false},
      {"server state", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each row, so that `first` is what the cache was last built from when `next`
    // arrives.
    auto catalogs = std::make_shared<CatalogCache>();
    const CompositeDispatch first(source(list), image_gen_deferred, docs_generation("mcp-1"), catalogs);
    auto generation = [&] {
      McpGeneration g = docs_generation("mcp-2");
      g.servers[0].usable = c.server_usable;
      return g;
    };
    // The second branch allocates a copy of the definitions, giving equal contents under a
    // different pointer.
    auto natives = source(c.same_list ? list : std::make_shared<const std::vector<ec::dispatch::ToolDefinition>>(defs));
    // Each lambda has its own type, so both branches are converted to the predicate type the
    // dispatcher takes.
    auto marks = c.image_gen_deferred ? CompositeDispatch::DeferredPredicate(image_gen_deferred)
                                      : CompositeDispatch::DeferredPredicate(none_deferred);
    const CompositeDispatch next(natives, marks, generation(), catalogs);
    EXPECT_EQ(&first.state()->catalog == &next.state()->catalog, c.shared);
    // Shared or rebuilt, the result must equal a build with no cache history, so that wrong
    // sharing is caught by content as well as by address.
    const CompositeDispatch fresh(source(list), marks, generation(), std::make_shared<CatalogCache>());
    auto shown = [](const CompositeDispatch& d) {
      return std::make_tuple(d.definitions(), d.state()->catalog.tools, d.state()->catalog.directory);
    };
    EXPECT_EQ(shown(next), shown(fresh));
    EXPECT_EQ(*next.shared_definitions(), next.definitions());
  }
}

}  // namespace
}  // namespace dovek_runtime::composite
