/*
 * Runs the listing and the stopping of background shells, from the idle loop and while a turn
 * runs. The table at the end ties each command name to an idle handler and a during-turn one; both
 * go through a shared coroutine, where a flag picks the operation. That coroutine gives the
 * operation a callback that writes lines to the transcript. The two paths differ in what they
 * report: the idle one turns a failed operation into a Failed outcome, the other returns an error
 * only for a refused commit.
 */
#include "dovek-chat/app/shell/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/shell/background_shells.h"
#include "dovek-chat/app/turn/host.h"

namespace dovek_chat::app::shell {

namespace {

using namespace commands::names;

// The server wrapper and the callback are locals of this coroutine, so they live across the await
// below. The callback holds `c` by reference: the caller must keep the context alive until the
// coroutine has ended.
dovek_async::Async<Outcome> shells(bool list, Context& c) {
  background_shells::SessionShellServer server(c.session.session);
  background_shells::Commit commit = [&c](std::vector<Line> lines) -> std::expected<void, std::string> {
    if (auto r = c.out.commit(dovek_tui::commit::BlockKind::Notice, std::move(lines), c.terminal); !r)
      return std::unexpected(r.error().message());
    return {};
  };
  auto op = list ? background_shells::list(server, commit) : background_shells::stop(server, commit);
  if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
  co_return outcome::Continue{};
}

dovek_async::Async<Outcome> ps(Invocation, Context& c) {
  auto op = shells(/*list=*/true, c);
  co_return co_await std::move(op);
}

dovek_async::Async<Outcome> stop(Invocation, Context& c) {
  auto op = shells(/*list=*/false, c);
  co_return co_await std::move(op);
}

// During a turn: what the terminal refused ends the turn's loop, what the server refused is left
// unsaid, as the listing or its absence tells it.
dovek_async::Async<IoResult> live_shells(bool list, commands::LiveContext& c) {
  // With no session there is no server to ask: the answer is success with nothing written, and the
  // turn goes on.
  if (!c.session.session) co_return IoResult{};
  background_shells::SessionShellServer server(c.session.session);
  // The callback can hand the operation only a string, so the IoError itself is kept here for the
  // return after the await.
  std::optional<IoError> failed;
  background_shells::Commit commit = [&](std::vector<Line> lines) -> std::expected<void, std::string> {
    if (auto r = c.turn.out().commit(dovek_tui::commit::BlockKind::Notice, std::move(lines), c.terminal); !r) {
      failed = r.error();
      return std::unexpected(r.error().message());
    }
    return {};
  };
  auto op = list ? background_shells::list(server, commit) : background_shells::stop(server, commit);
  (void)co_await std::move(op);
  // Read only once the operation has ended, since the callback fills it during the await. The
  // operation's own result is dropped above, so a failure that leaves this empty still ends in
  // success.
  if (failed) co_return IoResult(std::unexpected(*failed));
  co_return IoResult{};
}

dovek_async::Async<IoResult> live_ps(std::string_view, commands::LiveContext& c) {
  auto op = live_shells(/*list=*/true, c);
  co_return co_await std::move(op);
}

dovek_async::Async<IoResult> live_stop(std::string_view, commands::LiveContext& c) {
  auto op = live_shells(/*list=*/false, c);
  co_return co_await std::move(op);
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Stop,
     .name = "stop",
     .description = "stop background shell processes",
     .row = 280,
     .run = stop,
     .during_turn = {.runs = Live::StopBackgroundProcesses, .live = live_stop}},
    {.kind = K::Ps,
     .name = "ps",
     .description = "list running background shells",
     .row = 290,
     .run = ps,
     .during_turn = {.runs = Live::ListBackgroundProcesses, .live = live_ps}},
};

}  // namespace

// The span views a constexpr array with static storage, so it stays valid after the call returns.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::shell
