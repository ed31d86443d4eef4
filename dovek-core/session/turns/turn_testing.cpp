#include "dovek-core/session/turns/turn_testing.h"

#include "async/race.h"
#include "async/task.h"
#include "dovek-core/session/budget/capacity.h"
#include "dovek-telemetry/context.h"
#include "testing/images.h"

namespace dovek_core::session::turn::test_support {

namespace dispatch = dovek_execution_contracts::dispatch;
namespace outcome = dovek_execution_contracts::outcome;
namespace fmt = dovek_session_store::format;
using dovek_async::Async;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_formats::json::Value;
using dovek_testing::GatewayReply;
using namespace turn_events;

Tools::Tools() = default;
Tools::~Tools() = default;
// The list is empty, yet replies may still call tools by name: dispatch answers any name it is
// given.
std::vector<dispatch::ToolDefinition> Tools::definitions() const { return {}; }
bool Tools::is_read_only(std::string_view) const { return false; }
bool Tools::is_read_only_call(std::string_view, const Value&) const { return false; }
bool Tools::allowed_in_mode_call(bool, std::string_view, const Value&) const { return true; }
bool Tools::requires_exclusive_call(std::string_view, const Value&) const { return false; }
dispatch::ToolSurface Tools::tool_surface(std::string_view) const { return dispatch::kOrdinarySurface; }
Async<outcome::ApprovalDecision> Tools::approve(std::string_view, std::string_view, const Value&, CancelToken) const {
  co_return outcome::ApprovalDecision::Approve;
}
Async<outcome::ToolOutcome> Tools::dispatch(std::string_view, std::string_view name, Value, CancelToken cancel,
                                            dovek_execution_contracts::progress::ToolChunkTx) const {
  // The token arrives by value, and cancelling this copy interrupts the turn, as copies share
  // their state. The call itself still returns a successful outcome.
  if (name == "interrupted") cancel.cancel();
  auto out = outcome::ToolOutcome::ok("out of " + std::string(name));
  // A 2 by 2 pixel PNG, the single image that the image-event test counts.
  if (name == "shot") out.images.push_back({"image/png", outcome::share(dovek_testing::png_image(2, 2)), std::nullopt});
  co_return out;
}

SpanTools::SpanTools() = default;
SpanTools::~SpanTools() = default;
std::vector<dispatch::ToolDefinition> SpanTools::definitions() const { return {}; }
bool SpanTools::is_read_only(std::string_view) const { return false; }
bool SpanTools::is_read_only_call(std::string_view, const Value&) const { return false; }
bool SpanTools::allowed_in_mode_call(bool, std::string_view, const Value&) const { return true; }
bool SpanTools::requires_exclusive_call(std::string_view, const Value&) const { return false; }
// "bad" is the one tool with a different surface here and a different kind in dispatch_kind, which
// lets a test see that both values reach the span.
dispatch::ToolSurface SpanTools::tool_surface(std::string_view name) const {
  return name == "bad" ? dispatch::kComputerSurface : dispatch::kOrdinarySurface;
}
dispatch::DispatchKind SpanTools::dispatch_kind(std::string_view name, const Value&) const {
  return name == "bad" ? dispatch::DispatchKind::Mcp : dispatch::DispatchKind::Native;
}
// "nope" stops here. dispatch has no case for it and would answer "fine" if the call got that far.
Async<outcome::ApprovalDecision> SpanTools::approve(std::string_view, std::string_view name, const Value&,
                                                    CancelToken) const {
  co_return name == "nope" ? outcome::ApprovalDecision::Deny : outcome::ApprovalDecision::Approve;
}
Async<outcome::ToolOutcome> SpanTools::dispatch(std::string_view, std::string_view name, Value, CancelToken,
                                                dovek_execution_contracts::progress::ToolChunkTx) const {
  // Thrown inside a coroutine, so the exception goes to the coroutine's promise and not straight
  // out of the call. "bad" differs in that it returns an error as a normal outcome.
  if (name == "boom") throw std::runtime_error("boom");
  co_return name == "bad" ? outcome::ToolOutcome::error("broken") : outcome::ToolOutcome::ok("fine");
}

Sink::Sink() = default;
Sink::~Sink() = default;
// The callback runs first because the event is moved into `events` afterwards. It runs without the
// lock held, so it may call all() without deadlock, but it must guard any state of its own.
void Sink::emit(TurnEvent e) {
  if (on_event) on_event(e);
  std::lock_guard lock(mu);
  events.push_back(std::move(e));
}

// The text is placed in the JSON unescaped, so it must hold no quotes, backslashes or line breaks.
std::string text(std::string_view t) { return R"({"choices":[{"delta":{"content":")" + std::string(t) + R"("}}]})"; }
// A const at namespace scope is normally private to its source file; the extern declaration in the
// header is what lets other tests link to this one and to kUsage.
const std::string kStop = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";
// Tests rely on these numbers: 50 input tokens in the usage event and 55 in the session's goal
// count.
const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":5,"total_tokens":55}})";
std::string tool_call(int index, std::string_view id, std::string_view name) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(index) + R"(,"id":")" + std::string(id) +
         R"(","function":{"name":")" + std::string(name) + R"(","arguments":"{}"}}]}}]})";
}
GatewayReply answer(std::string_view t) { return GatewayReply::sse({text(t), kStop, kUsage}); }

// The task writes the turn's result into `out`, and the caller takes it from there once the task
// is done.
std::expected<void, DovekError> run_turn_and_wait(dovek_async::Runtime& runtime, const TurnContext& turn) {
  std::optional<std::expected<void, DovekError>> out;
  // The telemetry context is read here, on the calling thread, and carried into the task, which
  // runs on a thread of the runtime. Without this the turn's spans would not nest under the
  // caller's turn span.
  auto body = dovek_telemetry::context::in_turn(dovek_telemetry::context::current().turn,
                                                dovek_async::into(run_turn(turn), out));
  // Blocks until the task ends, which keeps `out` and the caller's `turn`, both used by reference,
  // alive for as long as the task needs them. Only after this is `out` filled and fit to
  // dereference.
  dovek_async::spawn(runtime.executor(), std::move(body)).wait();
  return std::move(*out);
}

TurnTest::TurnTest() = default;
TurnTest::~TurnTest() = default;

void TurnTest::SetUp() {
  options.runtime = &runtime;
  // Notes the requested wait and returns at once, so retries cost no time and a test can check the
  // delays asked for.
  options.open_sleep = [this](std::chrono::milliseconds d) { open_waits.push_back(d); };
  options.retry_wait = [this](std::chrono::milliseconds d) {
    retry_waits.push_back(d);
    return false;
  };
}

// The window is stored under the key worked out from this same session.
ChatSession TurnTest::session(uint64_t window) {
  ChatSession s = session_with_writer();
  s.provider_base_url = gateway.base_url();
  s.model_context_windows[capacity::capacity_key(s)] = window;
  return s;
}

// Takes the session by reference, so the test can inspect its history and counters afterwards.
std::expected<void, DovekError> TurnTest::turn(ChatSession& s, std::string_view input) {
  return run_turn_and_wait(runtime, {.session = &s,
                                     .input = UserInput::text_only(std::string(input)),
                                     .dispatch = tools,
                                     .sink = &sink,
                                     .cancel = cancel,
                                     .options = &options});
}

// Maps each record to at most one name and leaves out records of other kinds, so positions in the
// result need not match positions in the transcript.
std::vector<std::string> TurnTest::kinds(const ChatSession& s) {
  std::vector<std::string> out;
  for (const auto& r : session::test_support::records(s)) {
    if (r.get_if<fmt::ItemKind::User>()) out.push_back("user");
    else if (r.get_if<fmt::ItemKind::Assistant>()) out.push_back("assistant");
    else if (r.get_if<fmt::ItemKind::ToolResult>()) out.push_back("tool_result");
    else if (r.get_if<fmt::ItemKind::Usage>()) out.push_back("usage");
    else if (r.get_if<fmt::ItemKind::Compaction>()) out.push_back("compaction");
  }
  return out;
}

// Counts from 0. at() throws if fewer than i + 1 chat requests were made, so a missing request
// fails the test instead of reading past the end.
std::string TurnTest::body(size_t i) { return gateway.requests_to("/v1/chat/completions").at(i).body; }

}  // namespace dovek_core::session::turn::test_support
