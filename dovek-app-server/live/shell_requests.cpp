#include "dovek-app-server/live/shell_requests.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/live/input.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/work_turn.h"
#include "dovek-app-server/user_shell/run.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "text/text.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;

dovek_async::Async<std::expected<v1::TurnStartResponse, v1::Error>> run_user_shell(
    std::shared_ptr<const LiveSession> session, TurnHost host, v1::ShellRunRequest request) {
  if (request.thread_id != session->thread_id())
    co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "unknown thread_id"});
  if (dovek_text::is_blank(request.command))
    co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, kTypeACommand});
  if (auto ok = canonical_id(request.id); !ok) co_return std::unexpected(ok.error());
  WorkTurn turn{.turn_id = request.id,
                .started = {},
                .work = [command = request.command](WorkContext& context) -> dovek_async::Async<void> {
                  auto op = user_shell::run_command(context, command);
                  co_await std::move(op);
                },
                .running_text = kTurnRunning,
                .check = nullptr};
  turn.started.set_user_shell_command().command = request.command;
  host.suggestion = false;  // a command is no message to suggest a reply to
  auto op = begin_work_turn(std::move(session), std::move(host), std::move(turn));
  co_return co_await std::move(op);
}

std::expected<v1::ShellProcesses, v1::Error> shell_snapshot(const LiveSession& session,
                                                            const v1::ShellListRequest& request) {
  if (request.thread_id != session.thread_id())
    return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "unknown thread_id"});
  v1::ShellProcesses out;
  const auto shells = session.turns().shells();
  if (!shells) return out;
  for (auto& p : shells->snapshot_running()) {
    out.processes.push_back(v1::ShellProcess{
        .process_id = p.process_id, .command = std::move(p.command), .recent_output = std::move(p.recent_output)});
  }
  return out;
}

}  // namespace dovek_app_server::live
