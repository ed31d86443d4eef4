/*
 * Carries a goal command from its typed argument to the line that answers it. run_goal parses the
 * argument; a parse error or a request to show the goal is answered at once, without asking the
 * server. Other kinds wait for the session to be ready, go out through goal_request, and come back
 * through reply_line. Each outcome is committed to the transcript as a reply block, so the
 * returned error stands for a failed commit alone.
 */
#include "dovek-chat/app/goal/run.h"

#include "dovek-chat/session/session.h"

namespace dovek_chat::app::goal {

namespace v1 = dovek_protocol::v1;
using dovek_tui::commit::BlockKind;
using dovek_tui::custom_terminal::buffer::Line;

v1::Request goal_request(const std::string& thread_id, const GoalArg& arg) {
  v1::Request request;
  auto& goal = request.set_thread_goal_request();
  goal.thread_id = thread_id;
  using K = GoalArg::Kind;
  switch (arg.kind) {
    case K::Set:
      goal.set_set().objective = arg.objective;
      break;
    case K::SetWithBudget: {
      auto& set = goal.set_set();
      set.objective = arg.objective;
      set.token_budget = static_cast<int64_t>(arg.token_budget);
      break;
    }
    case K::Pause:
      goal.set_pause();
      break;
    case K::Resume:
      goal.set_resume();
      break;
    case K::Clear:
      goal.set_clear();
      break;
    case K::Edit:
      // The assignment selects the edit action even when the objective is empty, so a bare "edit"
      // still differs from a request with no action.
      goal.set_edit_objective() = arg.objective;
      break;
    // No action is set here; run_goal answers Show before it builds a request.
    case K::Show:
      break;
  }
  return request;
}

Line reply_line(GoalArg::Kind kind, const std::expected<v1::Response, dovek_client::ClientError>& reply) {
  if (!reply) return Line::raw(dovek_chat::session::ServerTurnError::from_client(reply.error()).message);
  // A successful reply may be of another kind, and then this is null. The check comes before the
  // one for Clear, so "(goal cleared)" needs a settings reply too.
  const auto* settings = reply->thread_settings();
  if (!settings) return Line::raw(std::string(kGoalNotChanged));
  using K = GoalArg::Kind;
  // A cleared goal leaves nothing to view, so this must come before the view is required below.
  if (kind == K::Clear) return Line::raw("(goal cleared)");
  auto view = settings->goal ? GoalView::from_wire(*settings->goal) : std::nullopt;
  if (!view) return Line::raw(std::string(kGoalNotReported));
  return kind == K::Pause || kind == K::Resume ? goal_status_line(*view) : goal_set_line(*view);
}

IoResult commit_lines(hosting::TranscriptWriter& out, Terminal& terminal, std::vector<Line> lines) {
  return out.commit(BlockKind::Reply, std::move(lines), terminal);
}

dovek_async::Async<std::expected<void, std::string>> run_goal(hosting::TranscriptWriter& out, Terminal& terminal,
                                                              hosting::session_context::SessionContext& ctx,
                                                              std::string argument) {
  using Out = std::expected<void, std::string>;
  auto done = [&](std::vector<Line> lines) -> Out {
    if (auto r = commit_lines(out, terminal, std::move(lines)); !r) return std::unexpected(r.error().message());
    return {};
  };
  auto arg = parse_goal_arg(argument);
  if (!arg) co_return done({Line::raw(arg.error())});
  // Show uses the goal the session already holds, so it works before the session is ready.
  if (arg->kind == GoalArg::Kind::Show) {
    auto goal = ctx.session->goal_now();
    co_return done(summary_lines(goal ? GoalView::from_wire(*goal) : std::nullopt));
  }
  auto ready_op = ctx.session->wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return done({Line::raw(ready.error().message)});
  auto reply_op = ready->client.request(goal_request(ready->thread_id, *arg));
  auto reply = co_await std::move(reply_op);
  // Settings in the reply are passed to the session under the thread the request named, before the
  // line is printed.
  if (reply)
    if (const auto* settings = reply->thread_settings()) ctx.session->settings().heard(ready->thread_id, *settings);
  co_return done({reply_line(arg->kind, reply)});
}

}  // namespace dovek_chat::app::goal
