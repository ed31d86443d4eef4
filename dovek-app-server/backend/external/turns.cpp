#include "dovek-app-server/backend/external/turns.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/backend/external/attachments.h"
#include "dovek-app-server/backend/external/rewind.h"
#include "dovek-app-server/backend/external/session.h"
#include "dovek-app-server/backend/external/settings.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/live/prepare.h"
#include "dovek-app-server/user_input.h"

namespace dovek_app_server::backend::external {

namespace {

namespace v1 = dovek_protocol::v1;

// Drops the preparation's registration whatever way the start ends.
struct PreparationHold {
  const ExternalSession& session;
  ~PreparationHold() { session.end_preparation(); }
};

// Claims the input's imports and prepares them, with the text, for the agent.
[[nodiscard]] dovek_async::Async<std::expected<attachments::Prepared, Error>> prepared_input(
    const ExternalSession& session, const live::ImportClaims& claims, const v1::TurnInput& input,
    std::filesystem::path transcript) {
  auto agent = session.driver();
  std::vector<attachments::Attachment> claimed;
  if (!input.attachments.empty()) {
    auto claiming = claims.claim(session.thread_id(), input.id, import_ids(input), agent->model());
    auto got = co_await std::move(claiming);
    if (!got) co_return std::unexpected(got.error());
    claimed = std::move(*got);
  }
  auto preparing = attachments::prepare(session.executor(), std::move(claimed), std::move(transcript), input.text,
                                        agent->takes_images());
  co_return co_await std::move(preparing);
}

}  // namespace

bool input_id_used(const std::set<std::string, std::less<>>& used, std::string_view id) { return used.contains(id); }

std::vector<std::string> import_ids(const v1::TurnInput& input) {
  std::vector<std::string> ids;
  for (const auto& a : input.attachments) ids.push_back(a.import_id);
  return ids;
}

dovek_async::Async<std::expected<std::string, Error>> start_turn(std::shared_ptr<const ExternalSession> session,
                                                                 const live::ImportClaims& claims,
                                                                 v1::TurnStartRequest request, bool interactive) {
  auto input_guard = co_await session->input_lock().lock();
  auto checked = session->checked_input(request.thread_id, std::move(request.input), request.model);
  if (!checked) co_return std::unexpected(checked.error());
  v1::TurnInput input = std::move(*checked);
  std::filesystem::path transcript;
  std::optional<CancelToken> cancel;
  {
    auto held = co_await session->state_lock().lock();
    const auto& s = session->state(held);
    if (session->disconnected()) co_return std::unexpected(error(v1::ErrorCode::Conflict, kAgentExited));
    if (s.turn) co_return std::unexpected(error(v1::ErrorCode::Conflict, kTurnRunning));
    if (input_id_used(s.input_ids, input.id)) co_return std::unexpected(error(v1::ErrorCode::Conflict, kInputIdUsed));
    transcript = s.writer.path();
    auto beginning = session->begin_preparation(input.id);
    cancel = co_await std::move(beginning);
    if (!cancel) co_return std::unexpected(error(v1::ErrorCode::Conflict, kTurnRunning));
  }
  PreparationHold hold{*session};

  std::optional<int32_t> saved;
  if (auto mode = session->settings().permission_mode) saved = static_cast<int32_t>(*mode);
  auto mode = permissions::permission_mode(saved, session->driver()->kind());
  if (!mode) co_return std::unexpected(mode.error());
  auto applying = permissions::apply_permission_mode(session, *mode);
  if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(applied.error());

  auto preparing = prepared_input(*session, claims, input, transcript);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());

  auto held = co_await session->state_lock().lock();
  if (cancel->is_cancelled() || session->disconnected())
    co_return std::unexpected(error(v1::ErrorCode::Conflict, kPreparationCancelled));
  // A reopened session may still owe the fork an edit made: the turn goes to the forked copy.
  if (auto owed = session->state(held).pending_fork) {
    auto forking = rewind::fork_native_session(std::nullopt, std::move(owed->first), std::move(owed->second), session,
                                               held, session->driver());
    if (auto forked = co_await std::move(forking); !forked) co_return std::unexpected(forked.error());
    if (cancel->is_cancelled() || session->disconnected())
      co_return std::unexpected(error(v1::ErrorCode::Conflict, kPreparationCancelled));
  }
  auto starting = session->start_turn(held, PreparedInput{.id = input.id,
                                                          .text = input.text,
                                                          .native = std::move(prepared->native),
                                                          .attachments = std::move(prepared->retained),
                                                          .interactive = interactive});
  co_return co_await std::move(starting);
}

dovek_async::Async<std::expected<void, Error>> steer(std::shared_ptr<const ExternalSession> session,
                                                     const live::ImportClaims& claims, v1::TurnSteerRequest request,
                                                     bool interactive) {
  auto input_guard = co_await session->input_lock().lock();
  auto checked = session->checked_input(request.thread_id, std::move(request.input), std::nullopt);
  if (!checked) co_return std::unexpected(checked.error());
  v1::TurnInput input = std::move(*checked);
  const auto ended = std::unexpected(error(v1::ErrorCode::Conflict, kTurnEnded));
  const auto busy = std::unexpected(error(v1::ErrorCode::Conflict, kCannotSteer));
  std::string turn_id;
  std::filesystem::path transcript;
  {
    auto held = co_await session->state_lock().lock();
    const auto& s = session->state(held);
    if (!s.turn || s.turn->cancel.is_cancelled() || (request.turn_id && *request.turn_id != s.turn->id))
      co_return ended;
    if (input_id_used(s.input_ids, input.id)) co_return std::unexpected(error(v1::ErrorCode::Conflict, kInputIdUsed));
    if (request.queue_next_turn) {
      if (s.queued.size() >= kMaxQueued) co_return std::unexpected(error(v1::ErrorCode::Conflict, kQueueFull));
    } else if (s.turn->pending_steers.size() >= 128 || session->approvals().is_pending() ||
               session->questions().is_pending()) {
      co_return busy;
    }
    turn_id = s.turn->id;
    transcript = s.writer.path();
  }
  auto preparing = prepared_input(*session, claims, input, transcript);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());

  auto held = co_await session->state_lock().lock();
  auto& s = session->state(held);
  if (!s.turn || s.turn->id != turn_id || s.turn->cancel.is_cancelled()) co_return ended;
  PreparedInput entry{.id = input.id,
                      .text = input.text,
                      .native = std::move(prepared->native),
                      .attachments = std::move(prepared->retained),
                      .interactive = interactive};
  if (request.queue_next_turn) {
    s.input_ids.insert(entry.id);
    s.queued.push_back(std::move(entry));
    co_return std::expected<void, Error>{};
  }
  if (session->approvals().is_pending() || session->questions().is_pending()) co_return busy;
  auto agent = session->driver();
  // `state` stays held: the agent's confirmation is handled only once the steer is pending.
  auto steering = agent->steer(s.turn->native_id, entry.id, entry.native);
  if (auto done = co_await std::move(steering); !done)
    co_return std::unexpected(error(v1::ErrorCode::Internal, "Could not steer the agent: " + done.error().text()));
  s.input_ids.insert(entry.id);
  const std::string id = entry.id;
  s.turn->pending_steers.insert_or_assign(id, std::move(entry));
  co_return std::expected<void, Error>{};
}

dovek_async::Async<bool> interrupt_turn(std::shared_ptr<const ExternalSession> session,
                                        v1::TurnInterruptRequest request) {
  bool prepared = false;
  if (request.thread_id == session->thread_id()) {
    auto cancelling = session->cancel_preparation(request.turn_id);
    prepared = co_await std::move(cancelling);
  }
  std::string native_id, turn_id;
  {
    auto held = co_await session->state_lock().lock();
    const auto& s = session->state(held);
    if (!s.turn) co_return prepared;
    if (request.thread_id != session->thread_id() || (request.turn_id && *request.turn_id != s.turn->id))
      co_return false;
    s.turn->cancel.cancel();
    native_id = s.turn->native_id;
    turn_id = s.turn->id;
  }
  auto agent = session->driver();
  auto interrupting = agent->interrupt(native_id);
  if (auto done = co_await std::move(interrupting); !done) {
    auto stopping = session->stop_if_current(turn_id);
    co_await std::move(stopping);
  }
  session->interrupt_backstop(std::move(turn_id));
  co_return true;
}

dovek_async::Async<std::expected<v1::TurnStartResponse, Error>> ExternalSession::start_turn(
    const Requester& from, v1::TurnStartRequest request) const {
  auto claims = from.turn_claims();
  const std::string input_id = request.input ? request.input->id : std::string();
  auto op = backend::external::start_turn(shared_from_this(), *claims, std::move(request), from.external_interactive());
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  // The turn took the message's imports.
  auto releasing = claims->release(input_id);
  co_await std::move(releasing);
  v1::TurnStartResponse response;
  response.turn_id = std::move(*r);
  co_return response;
}

dovek_async::Async<std::expected<v1::Accepted, Error>> ExternalSession::steer_turn(const Requester& from,
                                                                                   v1::TurnSteerRequest request) const {
  auto claims = from.turn_claims();
  const std::string input_id = request.input ? request.input->id : std::string();
  auto op = backend::external::steer(shared_from_this(), *claims, std::move(request), from.external_interactive());
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  auto releasing = claims->release(input_id);
  co_await std::move(releasing);
  co_return v1::Accepted{.accepted = true};
}

dovek_async::Async<std::expected<v1::Accepted, Error>> ExternalSession::interrupt_turn(
    v1::TurnInterruptRequest request) const {
  auto op = backend::external::interrupt_turn(shared_from_this(), std::move(request));
  co_return v1::Accepted{.accepted = co_await std::move(op)};
}

}  // namespace dovek_app_server::backend::external
