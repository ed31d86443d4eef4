#pragma once

// A turn against a fake gateway, with tools that answer at once and a recording sink, for the
// tests of whole turns. The members are compiled once, in turn_testing.cpp.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/runtime.h"
#include "dovek-core/session/session_testing.h"
#include "dovek-core/session/turns/turn.h"
#include "testing/fake_gateway.h"

namespace dovek_core::session::turn::test_support {

// Every call answers "out of <name>"; "shot" adds a PNG; "interrupted" interrupts the turn as it runs.
class Tools : public dovek_execution_contracts::dispatch::ToolDispatch {
 public:
  Tools();
  ~Tools() override;
  std::vector<dovek_execution_contracts::dispatch::ToolDefinition> definitions() const override;
  bool is_read_only(std::string_view) const override;
  bool is_read_only_call(std::string_view, const dovek_formats::json::Value&) const override;
  bool allowed_in_mode_call(bool, std::string_view, const dovek_formats::json::Value&) const override;
  bool requires_exclusive_call(std::string_view, const dovek_formats::json::Value&) const override;
  dovek_execution_contracts::dispatch::ToolSurface tool_surface(std::string_view) const override;
  dovek_async::Async<dovek_execution_contracts::outcome::ApprovalDecision> approve(
      std::string_view, std::string_view, const dovek_formats::json::Value&,
      dovek_execution_contracts::cancel::CancelToken) const override;
  dovek_async::Async<dovek_execution_contracts::outcome::ToolOutcome> dispatch(
      std::string_view, std::string_view name, dovek_formats::json::Value,
      dovek_execution_contracts::cancel::CancelToken, dovek_execution_contracts::progress::ToolChunkTx) const override;
};

// "ok" succeeds, "bad" fails (an MCP tool of the computer surface), "nope" is denied, "boom" throws.
class SpanTools : public dovek_execution_contracts::dispatch::ToolDispatch {
 public:
  SpanTools();
  ~SpanTools() override;
  std::vector<dovek_execution_contracts::dispatch::ToolDefinition> definitions() const override;
  bool is_read_only(std::string_view) const override;
  bool is_read_only_call(std::string_view, const dovek_formats::json::Value&) const override;
  bool allowed_in_mode_call(bool, std::string_view, const dovek_formats::json::Value&) const override;
  bool requires_exclusive_call(std::string_view, const dovek_formats::json::Value&) const override;
  dovek_execution_contracts::dispatch::ToolSurface tool_surface(std::string_view name) const override;
  dovek_execution_contracts::dispatch::DispatchKind dispatch_kind(std::string_view name,
                                                                  const dovek_formats::json::Value&) const override;
  dovek_async::Async<dovek_execution_contracts::outcome::ApprovalDecision> approve(
      std::string_view, std::string_view name, const dovek_formats::json::Value&,
      dovek_execution_contracts::cancel::CancelToken) const override;
  dovek_async::Async<dovek_execution_contracts::outcome::ToolOutcome> dispatch(
      std::string_view, std::string_view name, dovek_formats::json::Value,
      dovek_execution_contracts::cancel::CancelToken, dovek_execution_contracts::progress::ToolChunkTx) const override;
};

class Sink : public turn_events::TurnSink {
 public:
  Sink();
  ~Sink() override;
  std::function<void(const turn_events::TurnEvent&)> on_event;
  void emit(turn_events::TurnEvent e) override;
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mu);
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
  std::mutex mu;
  std::vector<turn_events::TurnEvent> events;
};

// Steering input offered once, after the first model round.
using Steering = session::test_support::SteeringSource;

// Stream events of the chat completions wire.
std::string text(std::string_view t);
extern const std::string kStop;
extern const std::string kUsage;
std::string tool_call(int index, std::string_view id, std::string_view name);
// A streamed answer of `t` with a stop and usage.
dovek_testing::GatewayReply answer(std::string_view t);

// Runs `turn` as a task of `runtime` and waits for its end, under the calling thread's telemetry
// context (as a host's task would be).
[[nodiscard]] std::expected<void, DovekError> run_turn_and_wait(dovek_async::Runtime& runtime, const TurnContext& turn);

class TurnTest : public session::test_support::SessionTestOn<dovek_testing::TempHomeTest> {
 protected:
  TurnTest();
  ~TurnTest() override;

  dovek_async::Runtime runtime{2, 1};
  dovek_testing::FakeGateway gateway;
  Sink sink;
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::vector<std::chrono::milliseconds> open_waits, retry_waits;
  engine::EngineOptions options;
  std::shared_ptr<Tools> tools = std::make_shared<Tools>();

  void SetUp() override;

  // A session with a writer, on the fake gateway, with a context window of `window`.
  ChatSession session(uint64_t window = 200'000);
  [[nodiscard]] std::expected<void, DovekError> turn(ChatSession& s, std::string_view input);
  // The kinds of the transcript's conversation lines: "user", "assistant", "tool_result", ...
  static std::vector<std::string> kinds(const ChatSession& s);
  // The body of the i-th chat request.
  std::string body(size_t i);
};

}  // namespace dovek_core::session::turn::test_support
