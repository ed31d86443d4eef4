/*
 * Implements the handles that time a turn, a tool call, a model request and a model attempt, and
 * the thread-local frame that links them into one trace. A start gives none without installed
 * telemetry and, except for a turn, without its parent slot in the current frame. Finishing
 * empties the handle, sends its metrics and last hands the span to the pipelines; destructors and
 * move assignments do the same for a handle still open. Starting a handle does not put it in a
 * frame, so the caller must open a scope before starting children.
 */
#include <exception>

#include "dovek-telemetry/context.h"
#include "dovek-telemetry/instruments.h"
#include "http/client.h"
#include "text/ascii.h"

namespace dovek_telemetry {

namespace {

using exporting::MetricAttributes;
using Clock = std::chrono::steady_clock;

// An open span together with the instruments it reports to. Durations come from the steady clock
// in start, so a change of the wall clock cannot distort them; the record's two timestamps come
// from the wall clock.
struct LiveSpan {
  const turn::Instruments* inst;
  exporting::SpanRecord rec;
  Clock::time_point start = Clock::now();

  LiveSpan(const turn::Instruments* i, std::string_view name, exporting::SpanKind kind, const SpanContext* parent)
      : inst(i) {
    rec.context = new_span_context(parent);
    // With no valid parent the id stays all zero, which marks a root span.
    if (parent && parent->is_valid()) rec.parent_span_id = parent->span_id;
    rec.name = name;
    rec.kind = kind;
    rec.start_unix_ns = clock::unix_ns();
  }

  // Moves the record into the pipeline, so it must be called once and last: anything still needed
  // from rec, such as its context, has to be copied before. The metric attributes become the
  // span's attributes too.
  void end(const MetricAttributes& attrs, bool error, std::string_view description) {
    for (const auto& [k, v] : attrs) rec.attributes.push_back({k, v});
    if (error) {
      rec.status = exporting::StatusCode::Error;
      rec.status_message = description;
    }
    rec.end_unix_ns = clock::unix_ns();
    inst->pipelines->on_span(std::move(rec));
  }
};

// A cancelled turn or request is a normal ending and leaves the span status unset.
bool is_error(turn::Outcome o) { return o == turn::Outcome::Failed || o == turn::Outcome::Interrupted; }

// The context slots of the running task or synchronous scope.
struct Frame {
  // Frames are filled before they are published through a const pointer and not changed
  // afterwards; a new value means a new frame copied from the current one.
  std::optional<SpanContext> turn;
  std::optional<context::Request> request;
};
// Does not own the frame. Whoever installs it must keep it alive until the pointer is put back.
thread_local const Frame* t_frame = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Labels

namespace turn {
std::string_view label(Outcome o) {
  switch (o) {
    case Outcome::Success:
      return "success";
    case Outcome::Cancelled:
      return "cancelled";
    case Outcome::Failed:
      return "failed";
    case Outcome::Interrupted:
      return "interrupted";
  }
  return "";
}
}  // namespace turn

namespace tool {
std::string_view label(Surface s) {
  switch (s) {
    case Surface::Generic:
      return "generic";
    case Surface::Browser:
      return "browser";
    case Surface::Computer:
      return "computer";
  }
  return "";
}
std::string_view label(Dispatch d) {
  switch (d) {
    case Dispatch::Native:
      return "native";
    case Dispatch::Mcp:
      return "mcp";
    case Dispatch::Unresolved:
      return "unresolved";
  }
  return "";
}
// The enumerator's value is the index, so the table must keep the order in which CallOutcome
// declares its values. A new outcome needs its label at the same position.
std::string_view label(CallOutcome o) {
  static constexpr std::string_view kLabels[] = {"success", "failed", "denied", "cancelled", "panicked", "interrupted"};
  return kLabels[static_cast<size_t>(o)];
}
}  // namespace tool

namespace model {
std::string_view label(Provider p) { return p == Provider::Ollama ? "ollama" : "velmora"; }
// Indexed like the call outcomes: the order here must match ErrorKind's declaration.
std::string_view label(ErrorKind e) {
  static constexpr std::string_view kLabels[] = {"none",      "auth",    "rate_limit", "server",     "http",
                                                 "transport", "timeout", "stream",     "input_limit"};
  return kLabels[static_cast<size_t>(e)];
}
}  // namespace model

// ---------------------------------------------------------------------------------------------
// Turn

namespace turn {

struct Turn::Impl {
  LiveSpan span;
};

Turn::Turn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Turn::Turn(Turn&&) noexcept = default;
// A turn about to be overwritten is reported as interrupted first, otherwise its span and metrics
// would be lost. The temporary takes impl_ and finish empties the temporary, so its destructor
// reports nothing more.
Turn& Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    if (impl_) Turn(std::move(*this)).finish(Outcome::Interrupted);
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Turn::~Turn() {
  if (impl_) std::move(*this).finish(Outcome::Interrupted);
}

// A turn is a root span even when another turn is in scope, because the current frame is not
// consulted here.
std::optional<Turn> Turn::start() {
  const Instruments* inst = telemetry();
  if (!inst) return std::nullopt;
  return Turn(
      std::make_unique<Impl>(Impl{LiveSpan(inst, "dovek.turn", exporting::SpanKind::Internal, /*parent=*/nullptr)}));
}

void Turn::finish(Outcome outcome) && {
  if (!impl_) return;
  // Taking the impl first makes the handle empty, so a second finish returns early and the
  // destructor has nothing to report.
  auto impl = std::move(impl_);
  LiveSpan& s = impl->span;
  // Measured once, so the histogram and the completion record carry the same duration.
  double duration = clock::seconds(s.start, Clock::now());
  MetricAttributes attrs{{"dovek.turn.outcome", std::string(label(outcome))}};
  s.inst->pipelines->add(Metric::TurnCount, 1, attrs);
  s.inst->pipelines->record(Metric::TurnDuration, duration, attrs);
  exporting::LogRecord log;
  log.time_unix_ns = clock::unix_ns();
  log.observed_unix_ns = log.time_unix_ns;
  // Copied while the span record is still whole; s.end below moves it away.
  log.context = s.rec.context;
  log.event_name = "dovek.turn.completed";
  log.attributes = {{"dovek.turn.outcome", std::string(label(outcome))}, {"dovek.turn.duration", duration}};
  s.inst->pipelines->on_log(std::move(log));
  s.end(attrs, is_error(outcome), label(outcome));
}

// Needs a live handle: after finish or a move there is no impl to read.
const SpanContext& Turn::span_context() const { return impl_->span.rec.context; }

}  // namespace turn

// ---------------------------------------------------------------------------------------------
// Tool call

namespace tool {

struct ToolCall::Impl {
  LiveSpan span;
  Surface surface;
  Dispatch dispatch;
  // Empty until mark_started; whether it is set decides if a duration is recorded.
  std::optional<Clock::time_point> started;
};

ToolCall::ToolCall(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ToolCall::ToolCall(ToolCall&&) noexcept = default;
ToolCall& ToolCall::operator=(ToolCall&& other) noexcept {
  if (this != &other) {
    if (impl_) ToolCall(std::move(*this)).finish(CallOutcome::Interrupted);
    impl_ = std::move(other.impl_);
  }
  return *this;
}
ToolCall::~ToolCall() {
  // An exception in flight on this thread turns the outcome into panicked; a plain drop, such as
  // an early return, is interrupted.
  if (impl_) std::move(*this).finish(std::uncaught_exceptions() > 0 ? CallOutcome::Panicked : CallOutcome::Interrupted);
}

// The turn's context must be in the current frame. Holding a Turn object is not enough.
std::optional<ToolCall> ToolCall::start(Surface surface, Dispatch dispatch) {
  const SpanContext* parent = context::current_turn();
  if (!parent) return std::nullopt;
  const turn::Instruments* inst = telemetry();
  if (!inst) return std::nullopt;
  return ToolCall(std::make_unique<Impl>(
      Impl{LiveSpan(inst, "dovek.tool.call", exporting::SpanKind::Internal, parent), surface, dispatch, std::nullopt}));
}

void ToolCall::mark_started() {
  // The first mark wins, so later calls do not shorten the measured duration.
  if (impl_ && !impl_->started) impl_->started = Clock::now();
}

void ToolCall::finish(CallOutcome outcome) && {
  if (!impl_) return;
  auto impl = std::move(impl_);
  auto now = Clock::now();
  LiveSpan& s = impl->span;
  MetricAttributes attrs{{"dovek.tool.surface", std::string(label(impl->surface))},
                         {"dovek.tool.dispatch", std::string(label(impl->dispatch))},
                         {"dovek.tool.outcome", std::string(label(outcome))}};
  s.inst->pipelines->add(Metric::ToolCount, 1, attrs);
  // Wait runs from creation to the mark, or to the finish if the call was not marked. Marked at 2
  // s and finished at 5 s gives a wait of 2 and a duration of 3; denied at 5 s without a mark
  // gives a wait of 5 and no duration.
  s.inst->pipelines->record(Metric::ToolWait, clock::seconds(s.start, impl->started.value_or(now)), attrs);
  if (impl->started) s.inst->pipelines->record(Metric::ToolDuration, clock::seconds(*impl->started, now), attrs);
  // Denied and cancelled calls are not errors, so their spans keep an unset status.
  bool error =
      outcome == CallOutcome::Failed || outcome == CallOutcome::Interrupted || outcome == CallOutcome::Panicked;
  s.end(attrs, error, label(outcome));
}

const SpanContext& ToolCall::span_context() const { return impl_->span.rec.context; }

}  // namespace tool

// ---------------------------------------------------------------------------------------------
// Model request and attempt

namespace model {

struct ModelRequest::Impl {
  LiveSpan span;
  Provider provider;
};

ModelRequest::ModelRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ModelRequest::ModelRequest(ModelRequest&&) noexcept = default;
ModelRequest& ModelRequest::operator=(ModelRequest&& other) noexcept {
  if (this != &other) {
    // Must come before the fields below are overwritten: the old request is recorded with its own
    // first-output times and usage.
    if (impl_) record_token_usage(std::move(*this), Outcome::Interrupted, ErrorKind::None);
    first_output = other.first_output;
    first_text = other.first_text;
    usage = other.usage;
    impl_ = std::move(other.impl_);
  }
  return *this;
}
ModelRequest::~ModelRequest() {
  // The request moves into the parameter, whose impl is then taken, so the parameter's own
  // destructor does not record again.
  if (impl_) record_token_usage(std::move(*this), Outcome::Interrupted, ErrorKind::None);
}

std::optional<ModelRequest> ModelRequest::start(Provider provider) {
  const SpanContext* parent = context::current_turn();
  if (!parent) return std::nullopt;
  const turn::Instruments* inst = telemetry();
  if (!inst) return std::nullopt;
  return ModelRequest(std::make_unique<Impl>(
      Impl{LiveSpan(inst, "dovek.model.request", exporting::SpanKind::Internal, parent), provider}));
}

Provider ModelRequest::provider() const { return impl_->provider; }
const SpanContext& ModelRequest::span_context() const { return impl_->span.rec.context; }

// Takes the request by value and so ends it. The timing and usage fields sit in the handle, not in
// the impl, and stay readable after the impl is moved out.
void record_token_usage(ModelRequest request, Outcome outcome, ErrorKind error) {
  if (!request.impl_) return;
  auto impl = std::move(request.impl_);
  LiveSpan& s = impl->span;
  auto& p = *s.inst->pipelines;
  MetricAttributes attrs{{"dovek.model.provider", std::string(label(impl->provider))},
                         {"dovek.model.outcome", std::string(turn::label(outcome))},
                         {"dovek.model.error", std::string(label(error))}};
  p.add(Metric::ModelRequestCount, 1, attrs);
  p.record(Metric::ModelRequestDuration, clock::seconds(s.start, Clock::now()), attrs);
  if (request.first_output) p.record(Metric::ModelFirstOutput, *request.first_output, attrs);
  if (request.first_text) p.record(Metric::ModelFirstText, *request.first_text, attrs);
  if (const auto& u = request.usage) {
    // A missing count gives no point while a count of zero does, which keeps "not reported" apart
    // from "none used".
    std::pair<std::string_view, std::optional<uint64_t>> kinds[] = {{"input", u->input},
                                                                    {"output", u->output},
                                                                    {"cache_read", u->cache_read},
                                                                    {"cache_creation", u->cache_creation}};
    for (const auto& [kind, count] : kinds) {
      if (!count) continue;
      // A fresh copy per kind, so that kinds do not pile up and the span's own attributes stay
      // free of them.
      auto with_kind = attrs;
      with_kind.emplace_back("dovek.model.token.kind", std::string(kind));
      p.record(Metric::ModelTokens, static_cast<double>(*count), with_kind);
    }
  }
  s.end(attrs, is_error(outcome), turn::label(outcome));
}

namespace attempt {

struct ModelAttempt::Impl {
  LiveSpan span;
  Provider provider;
  bool retry;
};

ModelAttempt::ModelAttempt(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ModelAttempt::ModelAttempt(ModelAttempt&&) noexcept = default;
ModelAttempt& ModelAttempt::operator=(ModelAttempt&& other) noexcept {
  if (this != &other) {
    // The status class "none" stands for an attempt that ended without a response status.
    if (impl_) ModelAttempt(std::move(*this)).attempt_attributes(Outcome::Interrupted, ErrorKind::None, "none");
    impl_ = std::move(other.impl_);
  }
  return *this;
}
ModelAttempt::~ModelAttempt() {
  if (impl_) std::move(*this).attempt_attributes(Outcome::Interrupted, ErrorKind::None, "none");
}

// The parent is the request slot, not the turn slot, and the provider is taken from there too, so
// an attempt cannot disagree with its request.
std::optional<ModelAttempt> ModelAttempt::start(bool retry) {
  const context::Request* parent = context::current_request();
  if (!parent) return std::nullopt;
  const turn::Instruments* inst = telemetry();
  if (!inst) return std::nullopt;
  return ModelAttempt(std::make_unique<Impl>(Impl{
      LiveSpan(inst, "dovek.model.attempt", exporting::SpanKind::Client, &parent->context), parent->provider, retry}));
}

const SpanContext& ModelAttempt::span_context() const { return impl_->span.rec.context; }

// Error kind and status class are chosen independently: 429 gives RateLimit with "4xx", 304 gives
// Http with "3xx", and 99 gives Http with "other". Every status outside 200 to 299 counts as
// failed, redirects included.
StatusClassification classify_status(uint16_t status) {
  if (status >= 200 && status <= 299) return {Outcome::Success, ErrorKind::None, "2xx"};
  ErrorKind e = status == 401                      ? ErrorKind::Auth
                : status == 429                    ? ErrorKind::RateLimit
                : (status >= 500 && status <= 599) ? ErrorKind::Server
                                                   : ErrorKind::Http;
  // The 2xx range has already returned, so below 400 means 300 to 399 here.
  std::string_view cls = status < 100   ? "other"
                         : status < 200 ? "1xx"
                         : status < 400 ? "3xx"
                         : status < 500 ? "4xx"
                         : status < 600 ? "5xx"
                                        : "other";
  return {Outcome::Failed, e, cls};
}

void ModelAttempt::response(uint16_t status) && {
  auto c = classify_status(status);
  std::move(*this).attempt_attributes(c.outcome, c.error, c.status_class);
}

// The common end of an attempt, reached from response with a classified status and from the
// destructor and move assignment as interrupted.
void ModelAttempt::attempt_attributes(Outcome outcome, ErrorKind error, std::string_view status_class) && {
  if (!impl_) return;
  auto impl = std::move(impl_);
  LiveSpan& s = impl->span;
  MetricAttributes attrs{{"dovek.model.provider", std::string(label(impl->provider))},
                         {"dovek.model.outcome", std::string(turn::label(outcome))},
                         {"dovek.model.error", std::string(label(error))},
                         {"http.response.status_class", std::string(status_class)},
                         {"dovek.model.attempt.kind", impl->retry ? "retry" : "initial"}};
  s.inst->pipelines->add(Metric::ModelAttemptCount, 1, attrs);
  s.inst->pipelines->record(Metric::ModelAttemptDuration, clock::seconds(s.start, Clock::now()), attrs);
  s.end(attrs, is_error(outcome), turn::label(outcome));
}

// Returns the request unchanged for an absent or ended attempt, for Ollama and for an invalid
// context. It reads the span's identity, so it must run before the attempt is finished.
dovek_http::Request ModelAttempt::inject_gateway_context(const std::optional<ModelAttempt>& attempt,
                                                         dovek_http::Request request) {
  if (!attempt || !attempt->impl_ || attempt->impl_->provider == Provider::Ollama) return request;
  const SpanContext& c = attempt->span_context();
  if (!c.is_valid()) return request;
  static constexpr char kHex[] = "0123456789abcdef";
  // Builds a W3C traceparent: version, 32 hex digits of trace id, 16 of span id and the flags, 55
  // characters in all. A byte 0xa7 is written high half first, as "a7".
  std::string value = "00-";
  for (uint8_t b : c.trace_id) value += {kHex[b >> 4], kHex[b & 15]};
  value += '-';
  for (uint8_t b : c.span_id) value += {kHex[b >> 4], kHex[b & 15]};
  // Just the sampled bit is passed on; other flag bits are dropped.
  value += (c.trace_flags & 1) ? "-01" : "-00";
  // Header names compare without regard to case, so an earlier "TraceParent" goes too and the
  // request ends up with one value.
  std::erase_if(request.headers,
                [](const dovek_http::Header& h) { return dovek_text::iequals_ascii(h.name, "traceparent"); });
  request.headers.push_back({"traceparent", std::move(value), false});
  return request;
}

}  // namespace attempt
}  // namespace model

// ---------------------------------------------------------------------------------------------
// Context

namespace context {

namespace {
// Copies the identity out, so the result may outlive the handle. A present optional must still
// hold an unfinished handle.
template <class H>
std::optional<SpanContext> snap(const std::optional<H>& h) {
  if (!h) return std::nullopt;
  return h->span_context();
}
}  // namespace

std::optional<SpanContext> snapshot(const std::optional<turn::Turn>& h) { return snap(h); }
std::optional<SpanContext> snapshot(const std::optional<tool::ToolCall>& h) { return snap(h); }
std::optional<SpanContext> snapshot(const std::optional<model::ModelRequest>& h) { return snap(h); }
std::optional<SpanContext> snapshot(const std::optional<model::attempt::ModelAttempt>& h) { return snap(h); }
std::optional<Request> request_of(const std::optional<model::ModelRequest>& h) {
  if (!h) return std::nullopt;
  return Request{h->span_context(), h->provider()};
}

// Points into the current frame; copy the value if it must last beyond the scope.
const SpanContext* current_turn() { return t_frame && t_frame->turn ? &*t_frame->turn : nullptr; }
const Request* current_request() { return t_frame && t_frame->request ? &*t_frame->request : nullptr; }

// The new frame starts as a copy of the outer one, so the slot not given is inherited. The outer
// pointer is saved before the new frame is installed.
Scope::Scope(std::optional<SpanContext> turn) : saved_(t_frame) {
  auto f = std::make_shared<Frame>(t_frame ? *t_frame : Frame{});
  if (turn) f->turn = std::move(turn);
  t_frame = f.get();
  frame_ = std::move(f);
}
Scope::Scope(std::optional<Request> request) : saved_(t_frame) {
  auto f = std::make_shared<Frame>(t_frame ? *t_frame : Frame{});
  if (request) f->request = std::move(request);
  t_frame = f.get();
  frame_ = std::move(f);
}
// An empty slot in the argument does not clear the outer value; it is inherited as well.
Scope::Scope(const Slots& slots) : saved_(t_frame) {
  auto f = std::make_shared<Frame>(t_frame ? *t_frame : Frame{});
  if (slots.turn) f->turn = slots.turn;
  if (slots.request) f->request = slots.request;
  t_frame = f.get();
  frame_ = std::move(f);
}
// Runs before frame_ is released, so the thread's pointer does not dangle. Scopes must end in
// reverse order on the thread that opened them.
Scope::~Scope() { t_frame = static_cast<const Frame*>(saved_); }

// Returns copies, which stay valid on another thread after this scope has ended.
Slots current() {
  if (!t_frame) return {};
  return Slots{t_frame->turn, t_frame->request};
}

// For the scoping executor: the frame that a task's handlers run under.
std::shared_ptr<const void> frame_with(std::optional<SpanContext> turn, std::optional<Request> request, bool set_turn) {
  auto f = std::make_shared<Frame>(t_frame ? *t_frame : Frame{});
  // The flag picks the slot to replace and the other argument is ignored. Unlike in a Scope, an
  // empty value here does clear the chosen slot.
  if (set_turn) f->turn = std::move(turn);
  else f->request = std::move(request);
  return f;
}
// Installs a frame without owning it and returns the previous one, which the caller must swap back
// in afterwards.
const void* swap_frame(const void* frame) {
  const void* old = t_frame;
  t_frame = static_cast<const Frame*>(frame);
  return old;
}

}  // namespace context
}  // namespace dovek_telemetry
