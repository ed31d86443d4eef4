/*
 * Runs a credential fill as a turn of its own. fill_login validates the request and hands
 * begin_work_turn two callbacks that share one Fill: check copies the captured page request into
 * it, and work passes it to run_fill. run_fill saves a pending record, races the tool call against
 * cancellation and the runtime's stop, then saves the receipt and tells the clients. Only a
 * confirmed fill that was not cancelled goes on to an engine turn.
 */
#include "dovek-app-server/live/browser_action.h"

#include <tuple>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/live/input.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/turn_task.h"
#include "dovek-app-server/live/work_turn.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/turns/input.h"
#include "formats/json_value.h"
#include "log/log.h"
#include "text/text.h"

namespace dovek_app_server::live {

std::shared_ptr<const browser_action::ComputerUse> LiveSession::computer_use() const { return computer_use_; }

void LiveSession::set_computer_use(std::shared_ptr<const browser_action::ComputerUse> services) const {
  // Null is accepted and means no computer use: the check in fill_login then answers Conflict, and
  // a fill that has not yet fetched the services is recorded as Failed.
  computer_use_ = std::move(services);
}

}  // namespace dovek_app_server::live

namespace dovek_app_server::live::browser_action {

namespace v1 = dovek_protocol::v1;
using dovek_session_store::format::CredentialFill;
using dovek_session_store::format::CredentialFillStatus;

std::optional<uint32_t> confirmed_fields(std::string_view result) {
  auto parsed = dovek_formats::json::parse(result);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* status = parsed->find("status");
  const auto* fields = parsed->find("filledFields");
  if (!status || !status->is_string() || status->as_string() != "filled") return std::nullopt;
  // Tests the JSON type before reading the number, so "2" in quotes is no confirmation.
  if (!fields || fields->type() != dovek_formats::json::Type::U64) return std::nullopt;
  const uint64_t n = fields->as_u64();
  if (n != 1 && n != 2) return std::nullopt;
  return static_cast<uint32_t>(n);
}

std::pair<CredentialFillStatus, uint32_t> fill_outcome(
    const std::optional<std::expected<std::string, std::string>>& result, bool cancelled) {
  // Two layers: the call came back at all, then it came back without an error. Its text must still
  // pass confirmed_fields, so a status of filled with 3 fields falls through to Cancelled or
  // Failed with a count of 0.
  if (result && *result) {
    if (auto filled = confirmed_fields(**result)) return {CredentialFillStatus::Filled, *filled};
  }
  return {cancelled ? CredentialFillStatus::Cancelled : CredentialFillStatus::Failed, 0};
}

void persist_receipt(dovek_core::session::ChatSession& chat, const CredentialFill& receipt) {
  if (!chat.writer) return;
  if (auto saved = chat.writer->append_browser_credential_fill(receipt); !saved)
    dovek_log::warn("dovek_app_server::live", "browser fill receipt persistence failed",
                    {{"error", saved.error().message()}});
}

namespace {

// Filled in from two sides: the login's id and revision come from the client's request, the record
// and document from the request the browser captured.
struct Fill {
  CredentialFill record;
  std::string credential_id;
  std::string document;
  uint64_t revision = 0;
};

std::string json_text(std::string_view s) { return "\"" + dovek_text::escape_json_string_contents(s) + "\""; }

// The three members in their fixed order.
std::string fill_arguments(const Fill& fill) {
  // revision goes out as a JSON string, so 7 is sent as "7".
  return "{\"document\":" + json_text(fill.document) + ",\"credentialId\":" + json_text(fill.credential_id) +
         ",\"revision\":" + json_text(std::to_string(fill.revision)) + "}";
}

dovek_async::Async<void> call_into(const ComputerUse& services, std::string arguments,
                                   std::optional<std::expected<std::string, std::string>>& out) {
  auto op = services.call(kFillTool, std::move(arguments));
  // Written only once the call has answered. If another arm of the race ends first, out stays
  // empty and fill_outcome sees no result.
  out.emplace(co_await std::move(op));
}

dovek_async::Async<void> until_stopped(const ComputerUse& services) {
  auto op = services.stopped();
  co_await std::move(op);
}

// The fill turn's work.
dovek_async::Async<void> run_fill(WorkContext& context, Fill fill) {
  const LiveSession& session = *context.session;
  auto& chat = session.chat(*context.chat);
  auto pool = context.host.runtime->blocking_executor();
  CredentialFill record = fill.record;
  record.status = CredentialFillStatus::Pending;
  // Never a fill without its pending record in the transcript.
  auto pending = dovek_async::run_blocking(pool, [&chat, record] {
    // A conversation without a writer is not saved, which counts as success here; only a failed
    // append stops the fill.
    if (!chat.writer) return true;
    return chat.writer->append_browser_credential_fill(record).has_value();
  });
  bool write_receipt = true;
  if (!co_await std::move(pending)) {
    record.status = CredentialFillStatus::Failed;
    // With no pending record saved there is nothing for a receipt to complete, so only the event
    // reports the failure.
    write_receipt = false;
  } else if (auto services = session.computer_use(); !services) {
    record.status = CredentialFillStatus::Failed;
  } else {
    // Declared outside the race because call_into writes to it by reference; services likewise
    // stays held in this branch while the race runs.
    std::optional<std::expected<std::string, std::string>> result;
    auto race = dovek_async::first_of(call_into(*services, fill_arguments(fill), result), context.cancel.cancelled(),
                                      until_stopped(*services));
    co_await std::move(race);
    // The token is read after the race, so a runtime that stopped by itself gives Failed, and a
    // cancelled turn without a confirmation gives Cancelled.
    std::tie(record.status, record.filled_fields) = fill_outcome(result, context.cancel.is_cancelled());
  }
  if (write_receipt) {
    auto receipt = dovek_async::run_blocking(pool, [&chat, record] { persist_receipt(chat, record); });
    co_await std::move(receipt);
  }
  v1::TurnEvent event;
  // The protocol's status values lie one above the stored ones, hence the + 1 in the cast.
  event.set_browser_credential_fill() = v1::BrowserCredentialFill{
      .source_call_id = record.source_call_id,
      .origin = record.origin,
      .status = static_cast<v1::CredentialFillStatus>(static_cast<int32_t>(record.status) + 1),
      .filled_fields = static_cast<int32_t>(record.filled_fields)};
  send_turn_event(session, context.turn_id, std::move(event));
  // A fill confirmed just as the turn was cancelled is still saved and announced above, but the
  // model is not called.
  if (record.status != CredentialFillStatus::Filled || context.cancel.is_cancelled()) co_return;
  auto turn = run_engine_turn(context.session, context.host, context.turn_id,
                              dovek_core::session::UserInput::browser_action_complete(record), context.cancel,
                              context.shells, *context.chat);
  if (auto ran = co_await std::move(turn); !ran)
    dovek_log::warn("dovek_app_server::live", "Dovek turn failed", {{"error", ran.error()}});
}

}  // namespace

dovek_async::Async<std::expected<v1::TurnStartResponse, v1::Error>> fill_login(
    std::shared_ptr<const LiveSession> session, TurnHost host, v1::BrowserCredentialFillRequest request,
    bool interactive) {
  if (request.thread_id != session->thread_id())
    co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "unknown thread_id"});
  if (auto ok = canonical_id(request.id); !ok) co_return std::unexpected(ok.error());
  if (auto ok = canonical_id(request.credential_id); !ok) co_return std::unexpected(ok.error());
  if (request.revision == 0)
    co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "Invalid saved record revision"});
  // Shared because both callbacks below need the same object: check writes the record and document
  // that work reads later.
  auto fill = std::make_shared<Fill>();
  WorkTurn turn{.turn_id = request.id,
                .started = {},
                .work = [fill](WorkContext& context) -> dovek_async::Async<void> {
                  auto op = run_fill(context, *fill);
                  co_await std::move(op);
                },
                .running_text = kWaitForTurn,
                .check = [session, source_call_id = request.source_call_id,
                          fill](v1::TurnStarted& started) -> std::expected<void, v1::Error> {
                  auto services = session->computer_use();
                  // Three cases end in the same Conflict: no runtime, no captured request, and a
                  // captured request that belongs to another tool call.
                  auto captured = services ? services->login_request() : std::nullopt;
                  if (!captured || captured->source_call_id != source_call_id)
                    return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kExpired});
                  fill->record = CredentialFill{.source_call_id = captured->source_call_id,
                                                .origin = captured->origin,
                                                .status = CredentialFillStatus::Pending,
                                                .filled_fields = 0};
                  fill->document = captured->document;
                  started.set_browser_credential_fill() =
                      v1::BrowserCredentialFill{.source_call_id = captured->source_call_id,
                                                .origin = captured->origin,
                                                .status = v1::CredentialFillStatus::Pending,
                                                .filled_fields = 0};
                  return {};
                }};
  // Set before begin_work_turn, since work may read them as soon as the turn has begun.
  fill->credential_id = request.credential_id;
  fill->revision = static_cast<uint64_t>(request.revision);
  // An interactive client may be offered a suggestion once the conversation has gone on.
  host.suggestion = interactive;
  auto begun = begin_work_turn(std::move(session), std::move(host), std::move(turn));
  co_return co_await std::move(begun);
}

}  // namespace dovek_app_server::live::browser_action
