#include "dovek-app-server/live/goals.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/live/next.h"
#include "dovek-app-server/live/own_work.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/turn_task.h"
#include "dovek-core/session/chat_session.h"
#include "log/log.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_app_server::live::goals {

namespace v1 = dovek_protocol::v1;
using dovek_core::goal::GoalError;
using dovek_session_store::goal::GoalStatus;

namespace {

[[nodiscard]] std::expected<std::string, GoalError> checked_objective(std::string_view objective) {
  std::string_view trimmed = dovek_text::trim_white_space(objective);
  if (trimmed.empty()) return std::unexpected(GoalError{GoalError::EmptyObjective{}});
  const size_t count = dovek_text::char_count(trimmed);
  if (count > dovek_core::goal::kMaxObjectiveChars)
    return std::unexpected(GoalError{GoalError::ObjectiveTooLong{count, dovek_core::goal::kMaxObjectiveChars}});
  return std::string(trimmed);
}

v1::Error goal_refusal(const GoalError& e) { return v1::Error{v1::ErrorCode::InvalidParams, e.to_string()}; }

}  // namespace

std::optional<GoalChange> change_of(const v1::ThreadGoalRequest& request) {
  if (const auto* set = request.set())
    return GoalChange{Set{.objective = set->objective, .token_budget = set->token_budget}};
  if (request.pause()) return GoalChange{Pause{}};
  if (request.resume()) return GoalChange{Resume{}};
  if (request.clear()) return GoalChange{Clear{}};
  if (const auto* edit = request.edit_objective()) return GoalChange{Edit{*edit}};
  return std::nullopt;
}

std::expected<void, GoalError> preview(std::optional<v1::Goal>& goal, const GoalChange& change) {
  if (const auto* set = std::get_if<Set>(&change)) {
    // A budget is a count of tokens: none at all, or a negative one, is no budget.
    if (set->token_budget && *set->token_budget <= 0)
      return std::unexpected(GoalError{GoalError::InvalidTokenBudget{}});
    auto objective = checked_objective(set->objective);
    if (!objective) return std::unexpected(objective.error());
    v1::Goal fresh;
    fresh.objective = std::move(*objective);
    if (set->token_budget) fresh.token_budget = static_cast<uint64_t>(*set->token_budget);
    fresh.status = v1::GoalStatus::Active;
    goal = std::move(fresh);
    return {};
  }
  if (std::holds_alternative<Clear>(change)) {
    goal.reset();
    return {};
  }
  if (const auto* edit = std::get_if<Edit>(&change)) {
    auto objective = checked_objective(edit->objective);
    if (!objective) return std::unexpected(objective.error());
    if (!goal) return std::unexpected(GoalError{GoalError::NoGoal{}});
    goal->objective = std::move(*objective);
    return {};
  }
  if (!goal) return std::unexpected(GoalError{GoalError::NoGoal{}});
  goal->status = std::holds_alternative<Pause>(change) ? v1::GoalStatus::Paused : v1::GoalStatus::Active;
  return {};
}

std::expected<Outcome, GoalError> apply(dovek_core::session::ChatSession& chat, const GoalChange& change,
                                        bool graphical) {
  Outcome outcome = Outcome::Resumed;
  std::expected<void, GoalError> done;
  if (const auto* set = std::get_if<Set>(&change)) {
    if (set->token_budget && *set->token_budget <= 0)
      return std::unexpected(GoalError{GoalError::InvalidTokenBudget{}});
    std::optional<uint64_t> budget;
    if (set->token_budget) budget = static_cast<uint64_t>(*set->token_budget);
    if (auto r = chat.create_goal(set->objective, budget, /*refuse_unfinished=*/true); !r)
      done = std::unexpected(r.error());
    outcome = Outcome::Set;
  } else if (std::holds_alternative<Pause>(change)) {
    if (auto r = chat.set_goal_status(GoalStatus::Paused); !r) done = std::unexpected(r.error());
    outcome = Outcome::PausedOrCleared;
  } else if (std::holds_alternative<Resume>(change)) {
    if (auto r = chat.set_goal_status(GoalStatus::Active); !r) done = std::unexpected(r.error());
  } else if (std::holds_alternative<Clear>(change)) {
    // Clearing what is not there leaves the session as it wanted it.
    if (chat.goal) done = chat.clear_goal();
    outcome = Outcome::PausedOrCleared;
  } else if (const auto* edit = std::get_if<Edit>(&change)) {
    if (auto r = chat.edit_goal_objective(edit->objective); !r) done = std::unexpected(r.error());
  }
  if (!done) return std::unexpected(done.error());
  chat.set_graphical_client(graphical);
  return outcome;
}

void settle_goal_turn(dovek_core::session::ChatSession& chat, bool cancelled, bool failed) {
  if (!chat.goal || chat.goal->status != GoalStatus::Active || !(cancelled || failed)) return;
  if (auto r = chat.set_goal_status(cancelled ? GoalStatus::Paused : GoalStatus::Blocked); !r)
    dovek_log::warn("dovek_app_server::live::goals", "a goal turn's end did not settle its goal",
                    {{"error", r.error().to_string()}});
}

dovek_async::Async<void> start_goal_continuation(const std::shared_ptr<const LiveSession>& session,
                                                 const LoopHold::Held& work, Outcome outcome) {
  std::optional<dovek_core::session::UserInput> input;
  {
    auto locking = session->conversation_hold().hold();
    auto held = co_await std::move(locking);
    auto& chat = session->chat(held);
    const bool stops =
        outcome == Outcome::PausedOrCleared || chat.plan_mode || !chat.goal || chat.goal->status != GoalStatus::Active;
    if (outcome != Outcome::Set && stops) co_return;
    input = chat.goal_continuation_input();
  }
  if (!input) co_return;
  TurnWork turn;
  turn.cause.set_goal_turn().text = input->text;
  turn.input = std::move(*input);
  turn.steerable = true;
  turn.goal = true;
  auto beginning = session->loop().call([&] { (void)start_fresh_turn(session, work, std::move(turn)); });
  co_await std::move(beginning);
}

dovek_async::Async<std::expected<v1::ThreadSettings, v1::Error>> set_goal(std::shared_ptr<const LiveSession> session,
                                                                          TurnHost host, v1::ThreadGoalRequest request,
                                                                          bool graphical) {
  if (request.thread_id != session->thread_id())
    co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "unknown thread_id"});
  if (session->is_side())
    co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, "Goals are unavailable in side conversations"});
  auto change = change_of(request);
  if (!change) co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "Say what to do with the goal"});
  auto holding = session->turns().work_hold().hold();
  auto work = co_await std::move(holding);
  const next::NextWork& next = session->own().next;
  if (session->turns().running()) {
    auto settings = session->settings();
    if (auto previewed = preview(settings.goal, *change); !previewed)
      co_return std::unexpected(goal_refusal(previewed.error()));
    next.wait_goal(next::PendingGoalChange{.change = std::move(*change), .graphical = graphical});
    co_return settings;
  }
  if (session->closed() || session->turns().closed())
    co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, "This session has stopped"});
  auto dropping = next.take_goal();
  (void)co_await std::move(dropping);
  Outcome outcome;
  {
    auto chat_locking = session->conversation_hold().hold();
    auto held = co_await std::move(chat_locking);
    auto applied = apply(session->chat(held), *change, graphical);
    if (!applied) co_return std::unexpected(goal_refusal(applied.error()));
    session->publish_settings(held);
    outcome = *applied;
  }
  if (host.runtime) session->turns().set_host(host);
  auto looking = session->loop().call([&session] { return session->turns().preparations().can_start(); });
  if (co_await std::move(looking)) {
    auto op = start_goal_continuation(session, work, outcome);
    co_await std::move(op);
  }
  auto reading = session->published_settings();
  co_return co_await std::move(reading);
}

}  // namespace dovek_app_server::live::goals
