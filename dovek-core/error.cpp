/*
 * Builds, copies and renders the error value that carries one of many cases. A converting
 * constructor sets kind_ to the case's position and puts the payload in box_; after that the two
 * change only together, and get() checks the kind before it hands out the payload. Three
 * renderings go through these accessors: to_string() for the display text, debug() for the
 * variant's name and data, and source() for the cause beneath. The billing module is consulted
 * when an Api error is turned into display text, so a 402 reads as a billing sentence instead of
 * the raw body.
 */
#include "dovek-core/error.h"

#include "dovek-core/error/billing.h"
#include "log/log.h"
#include "text/debug.h"

namespace dovek_core::error {

namespace {

// Provider breaks out of the switch to the general sentence, which also serves a value outside the
// enumerators. With no default label, a compiler that checks enum switches can point out a newly
// added failure that has no case here.
std::string model_stream_text(ModelStreamFailure kind) {
  switch (kind) {
    case ModelStreamFailure::Idle:
      return "The model stopped sending progress. Completed work was preserved; send a new instruction to continue.";
    case ModelStreamFailure::InputLimit:
      return "The model generated more tool input than supported. Completed work was preserved; try a smaller edit.";
    case ModelStreamFailure::Provider:
      break;
  }
  return "The model provider could not complete this request. Completed work was preserved. Send a new instruction "
         "to continue.";
}

}  // namespace

// Each constructor must name the same type in kind_of and in make_shared, since get() casts the
// untyped box on the strength of kind_ alone. kind_of is the position in the header's list:
// ModelStream is 0 and Agents is 1, so an Agents error stores 1 beside a box holding an Agents.
// The payload is taken by value and moved into the box, so strings in a temporary are not copied.
DovekError::DovekError(ModelStream v)
    : kind_(kind_of<ModelStream>), box_(std::make_shared<const ModelStream>(std::move(v))) {}
DovekError::DovekError(Agents v) : kind_(kind_of<Agents>), box_(std::make_shared<const Agents>(std::move(v))) {}
DovekError::DovekError(ContextCapacityUnavailable v)
    : kind_(kind_of<ContextCapacityUnavailable>),
      box_(std::make_shared<const ContextCapacityUnavailable>(std::move(v))) {}
DovekError::DovekError(InvalidContextCapacity v)
    : kind_(kind_of<InvalidContextCapacity>), box_(std::make_shared<const InvalidContextCapacity>(std::move(v))) {}
DovekError::DovekError(DocumentContextUnavailable v)
    : kind_(kind_of<DocumentContextUnavailable>),
      box_(std::make_shared<const DocumentContextUnavailable>(std::move(v))) {}
DovekError::DovekError(CompactionDidNotReduce v)
    : kind_(kind_of<CompactionDidNotReduce>), box_(std::make_shared<const CompactionDidNotReduce>(std::move(v))) {}
DovekError::DovekError(ContextBudget v)
    : kind_(kind_of<ContextBudget>), box_(std::make_shared<const ContextBudget>(std::move(v))) {}
DovekError::DovekError(EmptyCompactionSummary v)
    : kind_(kind_of<EmptyCompactionSummary>), box_(std::make_shared<const EmptyCompactionSummary>(std::move(v))) {}
DovekError::DovekError(NotAuthenticated v)
    : kind_(kind_of<NotAuthenticated>), box_(std::make_shared<const NotAuthenticated>(std::move(v))) {}
DovekError::DovekError(AttachmentRequestTooLarge v)
    : kind_(kind_of<AttachmentRequestTooLarge>),
      box_(std::make_shared<const AttachmentRequestTooLarge>(std::move(v))) {}
DovekError::DovekError(ChatRequestTooLarge v)
    : kind_(kind_of<ChatRequestTooLarge>), box_(std::make_shared<const ChatRequestTooLarge>(std::move(v))) {}
DovekError::DovekError(InputPreparation v)
    : kind_(kind_of<InputPreparation>), box_(std::make_shared<const InputPreparation>(std::move(v))) {}
DovekError::DovekError(TokenExpired v)
    : kind_(kind_of<TokenExpired>), box_(std::make_shared<const TokenExpired>(std::move(v))) {}
DovekError::DovekError(ApiUrlRedirect v)
    : kind_(kind_of<ApiUrlRedirect>), box_(std::make_shared<const ApiUrlRedirect>(std::move(v))) {}
DovekError::DovekError(Api v) : kind_(kind_of<Api>), box_(std::make_shared<const Api>(std::move(v))) {}
DovekError::DovekError(InvalidGeneratedTitle v)
    : kind_(kind_of<InvalidGeneratedTitle>), box_(std::make_shared<const InvalidGeneratedTitle>(std::move(v))) {}
DovekError::DovekError(StreamInterrupted v)
    : kind_(kind_of<StreamInterrupted>), box_(std::make_shared<const StreamInterrupted>(std::move(v))) {}
DovekError::DovekError(StreamIdleTimeout v)
    : kind_(kind_of<StreamIdleTimeout>), box_(std::make_shared<const StreamIdleTimeout>(std::move(v))) {}
DovekError::DovekError(Config v) : kind_(kind_of<Config>), box_(std::make_shared<const Config>(std::move(v))) {}
DovekError::DovekError(Configuration v)
    : kind_(kind_of<Configuration>), box_(std::make_shared<const Configuration>(std::move(v))) {}
DovekError::DovekError(ToolNotFound v)
    : kind_(kind_of<ToolNotFound>), box_(std::make_shared<const ToolNotFound>(std::move(v))) {}
DovekError::DovekError(ToolArgsInvalid v)
    : kind_(kind_of<ToolArgsInvalid>), box_(std::make_shared<const ToolArgsInvalid>(std::move(v))) {}
DovekError::DovekError(ToolExecFailed v)
    : kind_(kind_of<ToolExecFailed>), box_(std::make_shared<const ToolExecFailed>(std::move(v))) {}
DovekError::DovekError(ToolTimeout v)
    : kind_(kind_of<ToolTimeout>), box_(std::make_shared<const ToolTimeout>(std::move(v))) {}
DovekError::DovekError(ToolDenied v)
    : kind_(kind_of<ToolDenied>), box_(std::make_shared<const ToolDenied>(std::move(v))) {}
DovekError::DovekError(Io v) : kind_(kind_of<Io>), box_(std::make_shared<const Io>(std::move(v))) {}
DovekError::DovekError(Json v) : kind_(kind_of<Json>), box_(std::make_shared<const Json>(std::move(v))) {}
DovekError::DovekError(Http v) : kind_(kind_of<Http>), box_(std::make_shared<const Http>(std::move(v))) {}
DovekError::DovekError(Mirel v) : kind_(kind_of<Mirel>), box_(std::make_shared<const Mirel>(std::move(v))) {}
DovekError::DovekError(Storage v) : kind_(kind_of<Storage>), box_(std::make_shared<const Storage>(std::move(v))) {}
// A copy shares the box and raises its reference count. The payload is const, so no copy can
// change what another one reads.
DovekError::DovekError(const DovekError&) = default;
// The box is immutable and shared, so a move copies it: a moved-from error stays readable.
DovekError::DovekError(DovekError&& o) noexcept : kind_(o.kind_), box_(o.box_) {}
DovekError& DovekError::operator=(const DovekError&) = default;
// Copies the box as the move constructor does, so o keeps its kind and payload, and assigning an
// error to itself changes nothing. Both members have to be set, or kind_ would describe a payload
// of another type.
DovekError& DovekError::operator=(DovekError&& o) noexcept {
  kind_ = o.kind_;
  box_ = o.box_;
  return *this;
}
// box_ points to const void, yet the last owner still destroys the real payload, because
// make_shared recorded its type when the box was made.
DovekError::~DovekError() = default;

// Any status is accepted and kept as given; 402 differs here only by the extra log entry. Sorting
// it into a billing denial waits until to_string() is called, so the error itself still holds the
// raw body.
DovekError DovekError::api(uint16_t status, std::string body) {
  if (status == 402) {
    std::string s = std::to_string(status);
    // The log entry reads body, so it has to come before the move in the return below.
    dovek_log::warn("dovek_core::billing_diagnostics", "billing admission denied",
                    {{"status", s}, {"raw_message", body}});
  }
  return Api{status, std::move(body)};
}

// Looks beneath the error that to_string() shows. Cases without a branch here, such as Api,
// ToolTimeout and Io, fall through to the empty result at the end.
std::optional<std::string> DovekError::source() const {
  using E = DovekError;
  // Agents returns the same text as to_string(), since that text and the kind are all that is kept
  // of the client's error.
  if (const auto* e = get<E::Agents>()) return e->text;
  // The client's own text names the exchange; what it wraps is the failure inside it (the
  // connection, the time-out, the body).
  if (const auto* e = get<E::Http>()) {
    // An empty message means there is no inner failure to report, so the caller gets none rather
    // than a blank cause.
    if (e->error.message.empty()) return std::nullopt;
    return e->error.message;
  }
  if (const auto* e = get<E::Mirel>()) {
    using C = mirel_core::completion::request::CompletionError;
    // std::visit needs one return type for all alternatives, so the lambda spells it out;
    // otherwise some would yield a string and others nullopt. The decay strips const and the
    // reference from v's type, without which none of the is_same tests would match. Alternatives
    // not named here have no cause to give.
    return std::visit(
        [](const auto& v) -> std::optional<std::string> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, C::HttpError>) return v.error.to_string();
          else if constexpr (std::is_same_v<T, C::JsonError> || std::is_same_v<T, C::UrlError>) return v.message;
          else if constexpr (std::is_same_v<T, C::RequestError>) return v.error.text;
          else return std::nullopt;
        },
        e->error.value);
  }
  // The I/O, JSON, configuration and store errors of this program wrap no further error: an
  // operating-system error and a reader's fault are causes of their own.
  return std::nullopt;
}

namespace {

// The string fields in debug() all pass through this helper, so they are quoted alike.
std::string in_quotes(std::string_view s) { return dovek_text::debug_quoted(s); }

// These names go straight into debug() output: Idle yields ModelStream(Idle). Provider is also the
// answer for a value outside the enumerators.
std::string_view failure_name(ModelStreamFailure kind) {
  switch (kind) {
    case ModelStreamFailure::Idle:
      return "Idle";
    case ModelStreamFailure::InputLimit:
      return "InputLimit";
    case ModelStreamFailure::Provider:
      break;
  }
  return "Provider";
}

}  // namespace

// Tests the kinds one after another; only one can match, so the order of the branches does not
// affect the result. The local using is needed because the member to_string(), which takes no
// arguments, would otherwise hide std::to_string for the numbers.
std::string DovekError::debug() const {
  using E = DovekError;
  using std::to_string;
  if (const auto* e = get<E::ModelStream>()) return "ModelStream(" + std::string(failure_name(e->kind)) + ")";
  if (const auto* e = get<E::Agents>()) {
    // Only the variants that carry no data of their own reach here without their text.
    if (e->kind == "ResultTooLarge" || e->kind == "ReceiptMismatch") return "Agents(" + e->kind + ")";
    // Kind Stream with the text lost gives Agents(Stream("lost")).
    return "Agents(" + e->kind + "(" + in_quotes(e->text) + "))";
  }
  if (const auto* e = get<E::ContextCapacityUnavailable>())
    return "ContextCapacityUnavailable { model: " + in_quotes(e->model) + " }";
  if (const auto* e = get<E::InvalidContextCapacity>())
    return "InvalidContextCapacity { window: " + to_string(e->window) + ", output: " + to_string(e->output) + " }";
  if (is<E::DocumentContextUnavailable>()) return "DocumentContextUnavailable";
  if (is<E::CompactionDidNotReduce>()) return "CompactionDidNotReduce";
  if (const auto* e = get<E::ContextBudget>())
    return "ContextBudget { estimated: " + to_string(e->estimated) + ", limit: " + to_string(e->limit) + " }";
  if (is<E::EmptyCompactionSummary>()) return "EmptyCompactionSummary";
  if (is<E::NotAuthenticated>()) return "NotAuthenticated";
  if (is<E::AttachmentRequestTooLarge>()) return "AttachmentRequestTooLarge";
  if (is<E::ChatRequestTooLarge>()) return "ChatRequestTooLarge";
  if (const auto* e = get<E::InputPreparation>()) return "InputPreparation(" + in_quotes(e->message) + ")";
  if (is<E::TokenExpired>()) return "TokenExpired";
  // A suggestion prints as Some around the quoted origin, a missing one as None.
  if (const auto* e = get<E::ApiUrlRedirect>())
    return "ApiUrlRedirect { suggested_api_url: " +
           (e->suggested_api_url ? "Some(" + in_quotes(*e->suggested_api_url) + ")" : std::string("None")) + " }";
  // Shows the raw body even for a 402, where to_string() puts a billing sentence in its place.
  if (const auto* e = get<E::Api>())
    return "Api { status: " + to_string(e->status) + ", message: " + in_quotes(e->message) + " }";
  if (is<E::InvalidGeneratedTitle>()) return "InvalidGeneratedTitle";
  if (const auto* e = get<E::StreamInterrupted>())
    return "StreamInterrupted { message: " + in_quotes(e->message) + " }";
  if (const auto* e = get<E::StreamIdleTimeout>()) return "StreamIdleTimeout { secs: " + to_string(e->secs) + " }";
  if (const auto* e = get<E::Config>()) return "Config(" + in_quotes(e->message) + ")";
  if (const auto* e = get<E::ToolNotFound>()) return "ToolNotFound { name: " + in_quotes(e->name) + " }";
  if (const auto* e = get<E::ToolArgsInvalid>())
    return "ToolArgsInvalid { name: " + in_quotes(e->name) + ", reason: " + in_quotes(e->reason) + " }";
  if (const auto* e = get<E::ToolExecFailed>())
    return "ToolExecFailed { name: " + in_quotes(e->name) + ", reason: " + in_quotes(e->reason) + " }";
  if (const auto* e = get<E::ToolTimeout>())
    return "ToolTimeout { name: " + in_quotes(e->name) + ", secs: " + to_string(e->secs) + " }";
  if (const auto* e = get<E::ToolDenied>()) return "ToolDenied { name: " + in_quotes(e->name) + " }";
  // The kinds left at this point wrap another component's error. Configuration is the starting
  // name and has no test of its own, so a newly added case without a branch in this function would
  // be labelled Configuration.
  static constexpr std::string_view kWrapperNames[] = {"Configuration", "Io", "Json", "Http", "Mirel", "Storage"};
  std::string_view name = kWrapperNames[0];
  if (is<E::Io>()) name = kWrapperNames[1];
  else if (is<E::Json>()) name = kWrapperNames[2];
  else if (is<E::Http>()) name = kWrapperNames[3];
  else if (is<E::Mirel>()) name = kWrapperNames[4];
  else if (is<E::Storage>()) name = kWrapperNames[5];
  // Needs this-> because the local using hides the member function in this scope. An Io error
  // whose message is denied gives Io("denied").
  return std::string(name) + "(" + in_quotes(this->to_string()) + ")";
}

// Each branch returns, and the last line takes Storage for granted. A new case therefore needs its
// own branch before that line, or get() would return null there and be dereferenced.
std::string DovekError::to_string() const {
  using E = DovekError;
  if (const auto* p = get<E::ModelStream>()) {
    const auto& e = *p;
    return model_stream_text(e.kind);
  }
  if (const auto* p = get<E::Agents>()) {
    const auto& e = *p;
    return e.text;
  }
  if (const auto* p = get<E::ContextCapacityUnavailable>()) {
    const auto& e = *p;
    // The model name is quoted because a dot in a bare TOML key means nesting: a model called
    // m-1.5 has to be the single key "m-1.5" under model_context_windows.
    return "No context capacity reported for " + e.model + ". Set model_context_windows.\"" + e.model +
           "\" in config.toml to the provider's configured context capacity.";
  }
  if (const auto* p = get<E::InvalidContextCapacity>()) {
    const auto& e = *p;
    // The capacity comes first and the reservation second: window 4096 and output 8192 read as a
    // capacity of 4096 tokens that cannot hold a response of 8192.
    return "The context capacity (" + std::to_string(e.window) +
           " tokens) cannot accommodate the response reservation (" + std::to_string(e.output) +
           " tokens) and estimation headroom. Check the configured capacity or select a larger context "
           "model.";
  }
  if (is<E::DocumentContextUnavailable>()) {
    return std::string(
        "Could not determine this PDF's page count for context budgeting. Repair the PDF or send extracted "
        "text instead.");
  }
  if (is<E::CompactionDidNotReduce>()) {
    return std::string(
        "Compaction did not reduce the request size; conversation history was preserved. Reduce input or "
        "select a larger context model.");
  }
  if (const auto* p = get<E::ContextBudget>()) {
    const auto& e = *p;
    return "Estimated request context (" + std::to_string(e.estimated) + " tokens) exceeds the safe budget (" +
           std::to_string(e.limit) + " tokens). Use /compact, reduce input, or select a larger context model.";
  }
  if (is<E::EmptyCompactionSummary>()) {
    return std::string("Compaction returned an empty summary; conversation history was preserved");
  }
  if (is<E::NotAuthenticated>()) {
    return std::string("not logged in \u2014 run `velmora login`");
  }
  if (is<E::AttachmentRequestTooLarge>()) {
    return std::string(
        "Attachments in this request, including earlier messages, exceed 50 MiB decoded. Start a new session "
        "or send fewer files.");
  }
  if (is<E::ChatRequestTooLarge>()) {
    return std::string(
        "The request, including history and tools, exceeds the 96 MiB JSON limit. Start a new session or "
        "reduce the input.");
  }
  if (const auto* p = get<E::InputPreparation>()) {
    const auto& e = *p;
    return "could not prepare input: " + e.message;
  }
  if (is<E::TokenExpired>()) {
    return std::string("token expired \u2014 run `velmora login`");
  }
  if (const auto* p = get<E::ApiUrlRedirect>()) {
    const auto& e = *p;
    // With an origin the text holds a complete command to run. Without one, as after a 302 to a
    // relative path, it can only name the setting to change.
    if (e.suggested_api_url)
      return "configured api_url redirects - run `velmora config set api_url " + *e.suggested_api_url + "`";
    return std::string("configured api_url redirects - set api_url to the final API origin");
  }
  if (const auto* p = get<E::Api>()) {
    const auto& e = *p;
    // from_api_error() gives a denial for every 402, even when the body cannot be parsed, so the
    // raw body appears only for other statuses: 500 with the body oops gives "api error (500):
    // oops". The sentence is a string_view and has to become a string before + can join it.
    if (auto denial = billing::from_api_error(e.status, e.message))
      return std::string(billing::sentence(*denial)) + " " + std::string(billing::kBillingPageUrl);
    return "api error (" + std::to_string(e.status) + "): " + e.message;
  }
  if (is<E::InvalidGeneratedTitle>()) {
    return std::string("invalid generated session title");
  }
  if (const auto* p = get<E::StreamInterrupted>()) {
    const auto& e = *p;
    return "api stream interrupted: " + e.message;
  }
  if (const auto* p = get<E::StreamIdleTimeout>()) {
    const auto& e = *p;
    return "api stream stopped producing model events for " + std::to_string(e.secs) + "s";
  }
  if (const auto* p = get<E::Config>()) {
    const auto& e = *p;
    return "config error: " + e.message;
  }
  // Unlike Config, which holds a bare message and gets a prefix, this case carries the config
  // component's own error and shows its text unchanged.
  if (const auto* p = get<E::Configuration>()) {
    const auto& e = *p;
    return e.error.to_string();
  }
  if (const auto* p = get<E::ToolNotFound>()) {
    const auto& e = *p;
    return "tool not found: " + e.name;
  }
  if (const auto* p = get<E::ToolArgsInvalid>()) {
    const auto& e = *p;
    return "tool args invalid for `" + e.name + "`: " + e.reason;
  }
  if (const auto* p = get<E::ToolExecFailed>()) {
    const auto& e = *p;
    return "tool `" + e.name + "` execution failed: " + e.reason;
  }
  if (const auto* p = get<E::ToolTimeout>()) {
    const auto& e = *p;
    return "tool `" + e.name + "` timed out after " + std::to_string(e.secs) + "s";
  }
  if (const auto* p = get<E::ToolDenied>()) {
    const auto& e = *p;
    return "tool `" + e.name + "` denied by approval";
  }
  if (const auto* p = get<E::Io>()) {
    const auto& e = *p;
    return e.error.message();
  }
  if (const auto* p = get<E::Json>()) {
    const auto& e = *p;
    if (e.line_column)
      return e.description + " at line " + std::to_string(e.line_column->first) + " column " +
             std::to_string(e.line_column->second);
    return e.description;
  }
  // Gives the client's whole text; source() returns just the message inside it.
  if (const auto* p = get<E::Http>()) {
    const auto& e = *p;
    return e.error.to_string();
  }
  if (const auto* p = get<E::Mirel>()) {
    const auto& e = *p;
    return e.error.to_string();
  }
  // The other kinds have all returned by now, which is why this pointer is used without a null
  // check.
  return get<E::Storage>()->error.message();
}

}  // namespace dovek_core::error
