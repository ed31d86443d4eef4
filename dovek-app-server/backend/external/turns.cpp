/*
 * Starts, steers and interrupts the turns of an external session. The entry points hop to the
 * session's loop; a start or steer then waits its turn among the inputs, checks the state,
 * prepares text and attachments without holding the state, and checks again before delivering the
 * result. Interrupts skip that wait, so they can cancel a start that is still preparing.
 * Attachment claims travel the other way, back to the connection's loop, and are released once the
 * input was accepted.
 */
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
  // A plain reference, so the holder must keep the session alive; in start_here the coroutine's
  // own shared pointer does, as parameters outlive locals.
  const ExternalSession& session;
  ~PreparationHold() { session.end_preparation(); }
};

// Claims the input's imports and prepares them, with the text, for the agent.
[[nodiscard]] dovek_async::Async<std::expected<attachments::Prepared, Error>> prepared_input(
    const ExternalSession& session, const live::ImportClaims& claims, const v1::TurnInput& input,
    std::filesystem::path transcript) {
  auto agent = session.driver();
  std::vector<attachments::Attachment> claimed;
  // A message without attachments skips the claim and with it the trip to the connection's loop.
  // Claims are made for the agent's current model.
  if (!input.attachments.empty()) {
    auto claiming = claims.claim(session.thread_id(), input.id, import_ids(input), agent->model());
    auto got = co_await std::move(claiming);
    if (!got) co_return std::unexpected(got.error());
    claimed = std::move(*got);
  }
  auto preparing = attachments::prepare(session.blocking(), std::move(claimed), std::move(transcript), input.text,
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

namespace {

// What a turn start admitted, once no turn ran and its id was new: where its attachments are
// prepared, and the token that cancels that.
struct Admitted {
  std::filesystem::path transcript;
  CancelToken cancel;
};

// Runs within with_state. The checks come before begin_preparation, so a start they refuse
// registers nothing. An empty result from it is reported as a running turn too. The path is copied
// out because preparing happens after the state is let go.
[[nodiscard]] dovek_async::Async<std::expected<Admitted, Error>> admit(std::shared_ptr<const ExternalSession> session,
                                                                       const ExternalState& s, std::string id) {
  if (session->disconnected()) co_return std::unexpected(error(v1::ErrorCode::Conflict, kAgentExited));
  if (s.turn) co_return std::unexpected(error(v1::ErrorCode::Conflict, kTurnRunning));
  if (input_id_used(s.input_ids, id)) co_return std::unexpected(error(v1::ErrorCode::Conflict, kInputIdUsed));
  auto transcript = s.writer.path();
  auto beginning = session->begin_preparation(std::move(id));
  auto cancel = co_await std::move(beginning);
  if (!cancel) co_return std::unexpected(error(v1::ErrorCode::Conflict, kTurnRunning));
  co_return Admitted{.transcript = std::move(transcript), .cancel = std::move(*cancel)};
}

// The prepared input becomes the turn, unless its preparation was cancelled meanwhile.
[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> start_prepared(
    std::shared_ptr<const ExternalSession> session, ExternalState& s, CancelToken cancel, PreparedInput input) {
  // Preparation ran outside the state, so an interrupt or a disconnect may have come in since
  // admit. The test is repeated after the fork for the same reason, as that is another await.
  if (cancel.is_cancelled() || session->disconnected())
    co_return std::unexpected(error(v1::ErrorCode::Conflict, kPreparationCancelled));
  // A reopened session may still owe the fork an edit made: the turn goes to the forked copy.
  if (auto owed = s.pending_fork) {
    // owed is a copy, so these moves empty the copy and not s.pending_fork.
    auto forking = rewind::fork_native_session(std::nullopt, std::move(owed->first), std::move(owed->second), session,
                                               s, session->driver());
    if (auto forked = co_await std::move(forking); !forked) co_return std::unexpected(forked.error());
    if (cancel.is_cancelled() || session->disconnected())
      co_return std::unexpected(error(v1::ErrorCode::Conflict, kPreparationCancelled));
  }
  auto starting = session->start_turn(s, std::move(input));
  co_return co_await std::move(starting);
}

// The steer, once its input is prepared: queued for the next turn, or handed to the agent.
[[nodiscard]] dovek_async::Async<std::expected<void, Error>> deliver_steer(
    std::shared_ptr<const ExternalSession> session, ExternalState& s, std::string turn_id, bool queue_next_turn,
    PreparedInput entry) {
  // The turn seen by steer_here may have ended during preparation, and another may have begun;
  // comparing ids keeps the input out of a turn it was not meant for.
  if (!s.turn || s.turn->id != turn_id || s.turn->cancel.is_cancelled())
    co_return std::unexpected(error(v1::ErrorCode::Conflict, kTurnEnded));
  if (queue_next_turn) {
    // The id is recorded on acceptance, here and after a successful steer below, so an input that
    // was refused can be sent again under the same id.
    s.input_ids.insert(entry.id);
    s.queued.push_back(std::move(entry));
    co_return std::expected<void, Error>{};
  }
  // steer_here checked this too, but an approval or question may have opened while the input was
  // prepared. Queued input has already returned, since it does not touch the running turn.
  if (session->approvals().is_pending() || session->questions().is_pending())
    co_return std::unexpected(error(v1::ErrorCode::Conflict, kCannotSteer));
  auto agent = session->driver();
  // Still within the state's turn: the agent's confirmation is handled only once the steer is
  // pending.
  auto steering = agent->steer(s.turn->native_id, entry.id, entry.native);
  if (auto done = co_await std::move(steering); !done)
    co_return std::unexpected(error(v1::ErrorCode::Internal, "Could not steer the agent: " + done.error().text()));
  s.input_ids.insert(entry.id);
  const std::string id = entry.id;
  s.turn->pending_steers.insert_or_assign(id, std::move(entry));
  co_return std::expected<void, Error>{};
}

// The connection's claims as the session's loop reaches them: each runs on the loop that made
// this, the connection's own.
class ClaimsOnLoop final : public live::ImportClaims {
 public:
  // Has to be constructed on the connection's loop, which home_ picks up by default construction,
  // and it borrows claims without owning it.
  explicit ClaimsOnLoop(const live::ImportClaims& claims) : claims_(&claims) {}

  dovek_async::Async<std::expected<std::vector<dovek_app_server::attachments::Attachment>, Error>> claim(
      std::string conversation_id, std::string input_id, std::vector<std::string> import_ids,
      std::string model) const override {
    auto claiming = home_.call([claims = claims_, conversation_id = std::move(conversation_id),
                                input_id = std::move(input_id), import_ids = std::move(import_ids),
                                model = std::move(model)]() mutable {
      return claims->claim(std::move(conversation_id), std::move(input_id), std::move(import_ids), std::move(model));
    });
    co_return co_await std::move(claiming);
  }

  dovek_async::Async<void> release(std::string input_id) const override {
    auto releasing = home_.call(
        [claims = claims_, input_id = std::move(input_id)]() mutable { return claims->release(std::move(input_id)); });
    co_await std::move(releasing);
  }

 private:
  SessionLoop home_;
  const live::ImportClaims* claims_;
};

[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> start_here(
    std::shared_ptr<const ExternalSession> session, const live::ImportClaims& claims, v1::TurnStartRequest request,
    bool interactive) {
  // Kept in a local until the coroutine ends, so another start, steer or settings change waits
  // until this start has been delivered or refused.
  auto waiting = session->inputs().turn();
  auto input_turn = co_await std::move(waiting);
  auto checked = session->checked_input(request.thread_id, std::move(request.input), request.model);
  if (!checked) co_return std::unexpected(checked.error());
  v1::TurnInput input = std::move(*checked);
  auto admitting = session->with_state([session, id = input.id](ExternalState& s) { return admit(session, s, id); });
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(admitted.error());
  // Created as soon as admit has registered the preparation, so the later returns all end it.
  // Being declared after input_turn it is destroyed first, and the registration is gone before the
  // next input gets its turn.
  PreparationHold hold{*session};

  std::optional<int32_t> saved;
  // A mode chosen during an earlier turn takes effect here, since update_here only saves it while
  // a turn runs. With none saved, the agent's default is used: FullAccess for Pi, Ask for others.
  // An agent already in the mode is left alone.
  if (auto mode = session->settings().permission_mode) saved = static_cast<int32_t>(*mode);
  auto mode = permissions::permission_mode(saved, session->driver()->kind());
  if (!mode) co_return std::unexpected(mode.error());
  auto applying = permissions::apply_permission_mode(session, *mode);
  if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(applied.error());

  // Done outside with_state so that file work does not hold up the state and interrupt_here can
  // cancel meanwhile. The token is not looked at here; start_prepared tests it afterwards.
  auto preparing = prepared_input(*session, claims, input, admitted->transcript);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());

  auto starting = session->with_state([session, cancel = admitted->cancel,
                                       entry = PreparedInput{.id = input.id,
                                                             .text = input.text,
                                                             .native = std::move(prepared->native),
                                                             .attachments = std::move(prepared->retained),
                                                             .interactive = interactive}](ExternalState& s) mutable {
    return start_prepared(session, s, std::move(cancel), std::move(entry));
  });
  co_return co_await std::move(starting);
}

[[nodiscard]] dovek_async::Async<std::expected<void, Error>> steer_here(std::shared_ptr<const ExternalSession> session,
                                                                        const live::ImportClaims& claims,
                                                                        v1::TurnSteerRequest request,
                                                                        bool interactive) {
  auto waiting = session->inputs().turn();
  auto input_turn = co_await std::move(waiting);
  auto checked = session->checked_input(request.thread_id, std::move(request.input), std::nullopt);
  if (!checked) co_return std::unexpected(checked.error());
  v1::TurnInput input = std::move(*checked);
  // The running turn's id and where the input's attachments are prepared.
  using Target = std::pair<std::string, std::filesystem::path>;
  auto checking = session->with_state([&](const ExternalState& s) -> std::expected<Target, Error> {
    // A request without a turn id steers whatever turn runs. With one it must match, so an input
    // meant for turn A is refused once B is running.
    if (!s.turn || s.turn->cancel.is_cancelled() || (request.turn_id && *request.turn_id != s.turn->id))
      return std::unexpected(error(v1::ErrorCode::Conflict, kTurnEnded));
    if (input_id_used(s.input_ids, input.id)) return std::unexpected(error(v1::ErrorCode::Conflict, kInputIdUsed));
    if (request.queue_next_turn) {
      // Queueing is bounded by kMaxQueued, direct steers by 128 pending ones: with 127 pending one
      // more is taken, with 128 it is refused. Testing before preparation spares the work for
      // input that cannot be delivered.
      if (s.queued.size() >= kMaxQueued) return std::unexpected(error(v1::ErrorCode::Conflict, kQueueFull));
    } else if (s.turn->pending_steers.size() >= 128 || session->approvals().is_pending() ||
               session->questions().is_pending()) {
      return std::unexpected(error(v1::ErrorCode::Conflict, kCannotSteer));
    }
    return Target(s.turn->id, s.writer.path());
  });
  auto target = co_await std::move(checking);
  if (!target) co_return std::unexpected(target.error());
  auto preparing = prepared_input(*session, claims, input, target->second);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());

  auto delivering =
      session->with_state([session, turn_id = std::move(target->first), queue_next_turn = request.queue_next_turn,
                           entry = PreparedInput{.id = input.id,
                                                 .text = input.text,
                                                 .native = std::move(prepared->native),
                                                 .attachments = std::move(prepared->retained),
                                                 .interactive = interactive}](ExternalState& s) mutable {
        return deliver_steer(session, s, std::move(turn_id), queue_next_turn, std::move(entry));
      });
  co_return co_await std::move(delivering);
}

// Takes no turn among the inputs: a start holds that turn while it prepares, so waiting for it
// here would make a preparation impossible to cancel.
dovek_async::Async<bool> interrupt_here(std::shared_ptr<const ExternalSession> session,
                                        v1::TurnInterruptRequest request) {
  bool prepared = false;
  if (request.thread_id == session->thread_id()) {
    auto cancelling = session->cancel_preparation(request.turn_id);
    prepared = co_await std::move(cancelling);
  }
  // The native and own ids of the running turn it cancelled; none when it ran none.
  using Interrupted = std::optional<std::pair<std::string, std::string>>;
  // The error side is not a failure but the final answer: with no turn running it tells whether a
  // preparation was cancelled, and for another thread or turn it is false.
  auto cancelling = session->with_state([&](const ExternalState& s) -> std::expected<Interrupted, bool> {
    if (!s.turn) return std::unexpected(prepared);
    if (request.thread_id != session->thread_id() || (request.turn_id && *request.turn_id != s.turn->id))
      return std::unexpected(false);
    // Cancelled before the agent is asked, so that deliver_steer refuses further input while the
    // interrupt is on its way.
    s.turn->cancel.cancel();
    return Interrupted(std::pair(s.turn->native_id, s.turn->id));
  });
  auto cancelled = co_await std::move(cancelling);
  if (!cancelled) co_return cancelled.error();
  // The success path above fills the optional whenever it is taken, so the second dereference has
  // a value.
  auto [native_id, turn_id] = std::move(**cancelled);
  auto agent = session->driver();
  auto interrupting = agent->interrupt(native_id);
  // When the agent fails to interrupt, the session is asked to stop instead. It gets the id of the
  // cancelled turn, because another may have begun during the await.
  if (auto done = co_await std::move(interrupting); !done) {
    auto stopping = session->stop_if_current(turn_id);
    co_await std::move(stopping);
  }
  // Reached on both paths, and the answer stays true even when the agent's own interrupt failed.
  session->interrupt_backstop(std::move(turn_id));
  co_return true;
}

}  // namespace

// Must be called on the connection's loop, and claims must outlive the returned object, which
// holds a plain pointer to it.
std::unique_ptr<const live::ImportClaims> claims_on_this_loop(const live::ImportClaims& claims) {
  return std::make_unique<const ClaimsOnLoop>(claims);
}

dovek_async::Async<std::expected<std::string, Error>> start_turn(std::shared_ptr<const ExternalSession> session,
                                                                 const live::ImportClaims& claims,
                                                                 v1::TurnStartRequest request, bool interactive) {
  // Built before the hop, because it has to pick up the caller's loop. It stays in this frame
  // until op has been awaited, which the reference capture relies on.
  const ClaimsOnLoop reached(claims);
  auto op = session->loop().call([session, &reached, request = std::move(request), interactive]() mutable {
    return start_here(std::move(session), reached, std::move(request), interactive);
  });
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<void, Error>> steer(std::shared_ptr<const ExternalSession> session,
                                                     const live::ImportClaims& claims, v1::TurnSteerRequest request,
                                                     bool interactive) {
  const ClaimsOnLoop reached(claims);
  auto op = session->loop().call([session, &reached, request = std::move(request), interactive]() mutable {
    return steer_here(std::move(session), reached, std::move(request), interactive);
  });
  co_return co_await std::move(op);
}

dovek_async::Async<bool> interrupt_turn(std::shared_ptr<const ExternalSession> session,
                                        v1::TurnInterruptRequest request) {
  auto op = session->loop().call([session, request = std::move(request)]() mutable {
    return interrupt_here(std::move(session), std::move(request));
  });
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<v1::TurnStartResponse, Error>> ExternalSession::start_turn(
    const Requester& from, v1::TurnStartRequest request) const {
  auto claims = from.turn_claims();
  // Copied now, since request is moved into the call below and the id is still needed for the
  // release.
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
  // Reached once the steer was queued or taken by the agent; a refused one returns above without
  // releasing its claims.
  auto releasing = claims->release(input_id);
  co_await std::move(releasing);
  co_return v1::Accepted{.accepted = true};
}

dovek_async::Async<std::expected<v1::Accepted, Error>> ExternalSession::interrupt_turn(
    v1::TurnInterruptRequest request) const {
  auto op = backend::external::interrupt_turn(shared_from_this(), std::move(request));
  // An interrupt that found nothing to cancel is a normal response with accepted set to false, not
  // an error.
  co_return v1::Accepted{.accepted = co_await std::move(op)};
}

}  // namespace dovek_app_server::backend::external
