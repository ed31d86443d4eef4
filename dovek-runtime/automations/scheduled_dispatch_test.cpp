/*
 * Runs ScheduledDispatch over a real composite dispatch and over bare native tools, both backed by
 * a fake that records what it ran. The tests compare the lists and search results with those of
 * the unwrapped composite, then send calls through and read the record to see which ones reached
 * the natives. The helpers turn the coroutine interface into plain blocking calls, so the record
 * can be read as soon as a call returns.
 */
#include "dovek-runtime/automations/scheduled_dispatch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-runtime/composite/session_dispatch.h"

namespace dovek_runtime::automations {
namespace {

namespace ec = dovek_execution_contracts;
using composite::CompositeDispatch;
using composite::McpGeneration;
using ec::outcome::ApprovalDecision;
using ec::outcome::ToolOutcome;
using Value = dovek_formats::json::Value;

// Dereferences the result unchecked, so pass only valid JSON.
Value parse(std::string_view text) { return *dovek_formats::json::parse(text); }

template <class T>
T run(dovek_async::Async<T> task) {
  dovek_async::Runtime rt(1);
  // Blocks until the task has finished, which keeps rt alive for as long as the task needs it. It
  // also keeps a caller's temporaries alive, such as the parsed arguments that a coroutine holds
  // by reference.
  return dovek_async::spawn(rt.executor(), std::move(task)).wait();
}

// Native tools that answer every call with the tool's name, and note what they ran.
class FakeNatives final : public ec::dispatch::ToolDispatch {
 public:
  explicit FakeNatives(std::vector<ec::dispatch::ToolDefinition> defs) : defs_(std::move(defs)) {}
  std::vector<ec::dispatch::ToolDefinition> definitions() const override { return defs_; }
  bool is_read_only(std::string_view) const override { return true; }
  bool is_read_only_call(std::string_view, const Value&) const override { return true; }
  bool allowed_in_mode_call(bool, std::string_view, const Value&) const override { return true; }
  bool requires_exclusive_call(std::string_view, const Value&) const override { return false; }
  ec::dispatch::ToolSurface tool_surface(std::string_view) const override { return 0; }
  dovek_async::Async<ApprovalDecision> approve(std::string_view, std::string_view, const Value&,
                                               ec::cancel::CancelToken) const override {
    co_return ApprovalDecision::Approve;
  }
  // Answers with the name it was given. Through the composite that is the resolved tool, so a test
  // can tell a wrapped call from its target.
  dovek_async::Async<ToolOutcome> dispatch(std::string_view, std::string_view name, Value, ec::cancel::CancelToken,
                                           ec::progress::ToolChunkTx) const override {
    {
      // The coroutine runs on the runtime's executor rather than in the test body, so the record
      // is guarded; the block releases the lock before the coroutine returns.
      std::lock_guard lock(mu);
      ran.emplace_back(name);
    }
    co_return ToolOutcome::ok("ran " + std::string(name));
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> ran;

 private:
  std::vector<ec::dispatch::ToolDefinition> defs_;
};

// One tool that is listed directly and two that deferred() picks out: the one to be refused, and
// image_gen as a control that must keep working.
std::vector<ec::dispatch::ToolDefinition> natives() {
  const Value empty = Value(dovek_formats::json::Object{});
  return {{"read_file", "Read a file", empty},
          {"automation_update", "Create, list, remove, enable, or disable local scheduled prompts", empty},
          {"image_gen", "Generate images", empty}};
}

bool deferred(std::string_view n) { return n == "automation_update" || n == "image_gen"; }

std::vector<std::string> names(const std::vector<ec::dispatch::ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

// The fixture is built anew for each test, so the record starts empty.
class ScheduledDispatchTest : public ::testing::Test {
 protected:
  ToolOutcome call(const ec::dispatch::ToolDispatch& d, std::string_view name, std::string_view args,
                   ec::cancel::CancelToken cancel = {}) {
    return run(d.dispatch("call-1", name, parse(args), cancel, ec::progress::ToolChunkTx::channel().first));
  }

  // Declaration order matters: the composite is built from the registry and the wrapper from the
  // composite. All of them share this one registry, so its record shows whatever gets through.
  std::shared_ptr<FakeNatives> registry_ = std::make_shared<FakeNatives>(natives());
  std::shared_ptr<const CompositeDispatch> composite_ =
      std::make_shared<const CompositeDispatch>(registry_, deferred, McpGeneration{});
  ScheduledDispatch scheduled_{composite_};
};

TEST_F(ScheduledDispatchTest, TheRunsToolsNeitherShowNorFindAutomationUpdate) {
  // image_gen is missing too, because deferred tools are reached through tool_search and tool_call
  // instead of being listed.
  EXPECT_EQ(names(scheduled_.definitions()), (std::vector<std::string>{"read_file", "tool_call", "tool_search"}));
  const std::string_view query = R"({"query":"scheduled prompts automation","limit":10})";
  // The unwrapped composite does find the tool with this query, which proves that the empty-handed
  // search below is due to the wrapper and not to a poor query.
  EXPECT_NE(call(*composite_, "tool_search", query).text().find("automation_update"), std::string::npos);
  auto found = call(scheduled_, "tool_search", query);
  EXPECT_FALSE(found.is_error);
  EXPECT_EQ(found.text().find("automation_update"), std::string::npos) << found.text();
  EXPECT_NE(call(scheduled_, "tool_search", R"({"query":"generate images"})").text().find("image_gen"),
            std::string::npos)
      << "the other deferred tools are still found";
}

// A turn's requests share the scheduled catalog's list: every turn over the same catalog gets that
// one list, not a copy, so its listing and its written JSON are kept from turn to turn. Without the
// composite the list is the filtered one.
TEST_F(ScheduledDispatchTest, TurnsShareTheScheduledList) {
  // The first two checks compare pointers, so they test for the same list object; the one after
  // them compares contents.
  const auto first = scheduled_.shared_definitions();
  EXPECT_EQ(scheduled_.shared_definitions(), first);
  EXPECT_EQ(*first, scheduled_.definitions());
  // The scheduled list must be separate from the one an ordinary session uses.
  EXPECT_NE(composite_->shared_definitions(), first);
  EXPECT_EQ(names(*first), (std::vector<std::string>{"read_file", "tool_call", "tool_search"}));
  // Nothing is deferred without the composite, so image_gen is listed directly: three natives less
  // automation_update leaves two.
  ScheduledDispatch plain(registry_);
  EXPECT_EQ(names(*plain.shared_definitions()), (std::vector<std::string>{"read_file", "image_gen"}));
}

TEST_F(ScheduledDispatchTest, EveryCallOfAutomationUpdateIsRefused) {
  // The same request in both shapes, called directly and wrapped in tool_call. Even the
  // harmless-looking "list" mode is refused, as the arguments' mode plays no part.
  for (auto [name, args] : {std::pair<std::string_view, std::string_view>{"automation_update", R"({"mode":"list"})"},
                            {"tool_call", R"({"name":"automation_update","arguments":{"mode":"list"}})"}}) {
    SCOPED_TRACE(name);
    const Value v = parse(args);
    EXPECT_EQ(scheduled_.approval_denial_message(name, v), std::string(kScheduledRefusal));
    EXPECT_EQ(run(scheduled_.approve("call-1", name, v, {})), ApprovalDecision::Deny);
    EXPECT_FALSE(scheduled_.is_read_only_call(name, v));
    auto out = call(scheduled_, name, args);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text(), kScheduledRefusal);
  }
  EXPECT_FALSE(scheduled_.is_read_only("automation_update"));
  // Checked before the permitted calls below add to the record: none of the refused calls reached
  // the natives.
  EXPECT_TRUE(registry_->ran.empty());

  // Other calls pass through, a tool_call that does not resolve is not counted.
  EXPECT_EQ(scheduled_.approval_denial_message("read_file", parse("{}")), std::nullopt);
  EXPECT_EQ(call(scheduled_, "read_file", "{}").text(), "ran read_file");
  // The wrapped call is recorded under image_gen, the resolved name.
  EXPECT_EQ(call(scheduled_, "tool_call", R"({"name":"image_gen","arguments":{}})").text(), "ran image_gen");
  EXPECT_EQ(scheduled_.approval_denial_message("tool_call", parse(R"({"arguments":{}})")), std::nullopt);

  ec::cancel::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(call(scheduled_, "read_file", "{}", cancelled).text(), "(cancelled by user)");
  // Still two entries, so the cancelled read_file did not run a second time.
  EXPECT_EQ(registry_->ran, (std::vector<std::string>{"read_file", "image_gen"}));
}

TEST_F(ScheduledDispatchTest, WithoutTheCompositeTheToolIsLeftOutOfTheList) {
  ScheduledDispatch plain(registry_);
  EXPECT_EQ(names(plain.definitions()), (std::vector<std::string>{"read_file", "image_gen"}));
  // The wrapper's own name comparison refuses this, with no composite involved.
  EXPECT_EQ(call(plain, "automation_update", "{}").text(), kScheduledRefusal);
  EXPECT_EQ(call(plain, "image_gen", "{}").text(), "ran image_gen");
}

}  // namespace
}  // namespace dovek_runtime::automations
