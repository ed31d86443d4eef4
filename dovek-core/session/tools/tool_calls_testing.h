/*
 * Declares what a test of tool batches needs: tools scripted by name, a sink that keeps events,
 * and a fixture that owns a runtime and a session. A test fills in the scripts, builds calls with
 * the helper, hands them to the fixture's run and then compares outcomes, recorded names and the
 * sink's trace. Scripts are read without a lock, so they must be in place before run starts.
 */
#pragma once

// A scripted source of tools and a recording sink for the tests of a batch of tool calls. Their
// members, coroutines included, are compiled once, in tool_calls_testing.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/tools/tool_calls.h"
#include "formats/json_value.h"

namespace dovek_core::session::tool_calls::test_support {

using dovek_async::Async;
using dovek_execution_contracts::progress::ToolChunkTx;
using dovek_formats::json::Value;

// Left at its defaults, a tool is allowed and approved, takes about 20 ms and answers "ran " plus
// its name.
struct Behaviour {
  bool exclusive = false;
  bool allowed = true;
  // Makes approve answer Deny. This is separate from denial, which is only the text handed out by
  // approval_denial_message.
  bool deny = false;
  std::optional<std::string> denial = std::nullopt;
  std::optional<std::string> effective = std::nullopt;  // the name the call really runs as
  bool cancel_while_approving = false;
  // When set, it replaces the default wait and its outcome becomes the call's; the sender it
  // receives lets it report chunks while it runs.
  std::function<Async<ToolOutcome>(ToolChunkTx)> run = nullptr;
};

// A source of tools scripted per name; it records what reached approval and dispatch.
class ScriptDispatch : public dovek_execution_contracts::dispatch::ToolDispatch {
 public:
  ScriptDispatch();
  ~ScriptDispatch() override;

  std::map<std::string, Behaviour> tools;
  dovek_execution_contracts::cancel::CancelToken cancel;
  // Guards the recorded lists and most_alongside. The records are mutable because the interface's
  // approve and dispatch are const.
  mutable std::mutex mu;
  mutable std::vector<std::string> approved, dispatched;
  mutable std::vector<Value> dispatched_args;
  mutable std::atomic<int> running{0};
  // For each tool name, the largest number of other dispatches seen running beside it; 0 means it
  // ran alone.
  mutable std::map<std::string, int> most_alongside;

  const Behaviour& of(std::string_view name) const;
  std::vector<dovek_execution_contracts::dispatch::ToolDefinition> definitions() const override;
  bool is_read_only(std::string_view) const override;
  bool is_read_only_call(std::string_view, const Value&) const override;
  bool allowed_in_mode_call(bool, std::string_view n, const Value&) const override;
  bool requires_exclusive_call(std::string_view n, const Value&) const override;
  dovek_execution_contracts::dispatch::ToolSurface tool_surface(std::string_view) const override;
  dovek_execution_contracts::dispatch::EffectiveCall effective_call(std::string_view n,
                                                                    const Value& args) const override;
  std::optional<std::string> approval_denial_message(std::string_view n, const Value&) const override;
  Async<dovek_execution_contracts::outcome::ApprovalDecision> approve(
      std::string_view, std::string_view n, const Value&,
      dovek_execution_contracts::cancel::CancelToken) const override;
  Async<ToolOutcome> dispatch(std::string_view, std::string_view n, Value args,
                              dovek_execution_contracts::cancel::CancelToken, ToolChunkTx progress) const override;
};

class Sink : public turn_events::TurnSink {
 public:
  explicit Sink(bool live = false);
  ~Sink() override;
  void emit(turn_events::TurnEvent e) override;
  bool live_tool_events() const override;
  // "S:id:name", "C:id:text", "E:id:name:content:ok", "P:id", "Q:id".
  std::vector<std::string> trace();
  // Guards events. trace locks it too, so a caller must not hold it when calling trace.
  std::mutex mu;
  std::vector<turn_events::TurnEvent> events;

 private:
  bool live_;
};

ToolCall call(std::string id, std::string name, Value args = Value(dovek_formats::json::Object{}));

std::vector<std::string> texts(const std::vector<ToolOutcome>& outcomes);

// Resumes the calling coroutine from the runtime's queue.
Async<void> yield();

class ToolCalls : public ::testing::Test {
 protected:
  ToolCalls();
  ~ToolCalls() override;

  // Declared first and so destroyed last, after the session and this fixture's hold on the tools.
  dovek_async::Runtime runtime{1, 1};
  ChatSession session;
  std::shared_ptr<ScriptDispatch> tools = std::make_shared<ScriptDispatch>();

  std::vector<ToolOutcome> run(const std::vector<ToolCall>& calls, Sink& sink, bool plan_mode = false);
};

}  // namespace dovek_core::session::tool_calls::test_support
