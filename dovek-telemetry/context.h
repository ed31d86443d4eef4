#pragma once

// The task-local telemetry context: TURN (the current turn's span) and REQUEST (the current model
// request's span and provider). A value is visible to everything that runs inside its scope,
// across suspensions and thread changes; both slots are empty outside any scope.
//
//   auto turn = dovek_telemetry::turn::Turn::start();
//   co_await context::in_turn(context::snapshot(turn), run_turn_work());
//   if (turn) std::move(*turn).finish(outcome);

#include <memory>
#include <optional>

#include "async/fwd.h"
#include "dovek-telemetry/model.h"
#include "dovek-telemetry/tool.h"
#include "dovek-telemetry/trace.h"
#include "dovek-telemetry/turn.h"

namespace dovek_telemetry::context {

struct Request {
  SpanContext context;
  model::Provider provider = model::Provider::Velmora;
};

// The identity of a present handle's span (not the live span); none for an absent handle.
std::optional<SpanContext> snapshot(const std::optional<turn::Turn>& h);
std::optional<SpanContext> snapshot(const std::optional<tool::ToolCall>& h);
std::optional<SpanContext> snapshot(const std::optional<model::ModelRequest>& h);
std::optional<SpanContext> snapshot(const std::optional<model::attempt::ModelAttempt>& h);
// A present request's snapshot with its provider.
std::optional<Request> request_of(const std::optional<model::ModelRequest>& h);

// The values of the running task (or of the innermost synchronous scope on this thread).
const SpanContext* current_turn();
const Request* current_request();

// Runs `body` with `turn` as its TURN (REQUEST unchanged); with none, runs it unchanged. Tasks that
// `body` spawns on its executor see the same value.
dovek_async::Async<void> in_turn(std::optional<SpanContext> turn, dovek_async::Async<void> body);
// Runs `body` with `request` as its REQUEST (TURN unchanged); with none, runs it unchanged.
dovek_async::Async<void> in_request(std::optional<Request> request, dovek_async::Async<void> body);

// Both slots as the running code sees them, to carry them to blocking work on another thread:
//   auto carried = context::current();
//   run_blocking(pool, [carried] { context::Scope scope(carried); ... });
struct Slots {
  std::optional<SpanContext> turn;
  std::optional<Request> request;
};
Slots current();

// Synchronous code on this thread: the value holds until the scope ends (none: unchanged).
// Scopes nest.
class Scope {
 public:
  explicit Scope(std::optional<SpanContext> turn);
  explicit Scope(std::optional<Request> request);
  // Both slots at once (none: that slot unchanged).
  explicit Scope(const Slots& slots);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::shared_ptr<const void> frame_;
  const void* saved_ = nullptr;
};

}  // namespace dovek_telemetry::context
