/*
 * Binds four slash commands to two handlers through one constant table. Three share a handler that
 * rebuilds the command as text and sends it as a turn; the fourth runs a compaction through the
 * turn host. Both are coroutines that end in an Outcome, so a failure reaches the caller as a
 * value.
 */
#include "dovek-chat/app/turn/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/turn/turn_host.h"
#include "dovek-chat/app/ui/interface_state.h"
#include "text/utf8.h"

namespace dovek_chat::app::turn {

namespace {

using namespace commands::names;

// `/loop`, `/megaplan` and `/megareview` run on the server: their text goes as a turn of its own,
// the argument trimmed and left out when empty.
dovek_async::Async<Outcome> server_turn(Invocation i, Context& c) {
  // Any kind other than the first two falls through to "megareview", so a further command given
  // this handler needs a branch of its own here.
  const std::string_view name = i.command.kind == K::Loop       ? "loop"
                                : i.command.kind == K::Megaplan ? "megaplan"
                                                                : "megareview";
  // An argument of "  add tests " for megaplan is sent as "/megaplan add tests"; one of blanks
  // alone sends just "/megaplan".
  std::string text = "/" + std::string(name);
  if (auto arg = dovek_text::trim_white_space(i.command.arg); !arg.empty()) text += " " + std::string(arg);
  auto op = c.send_turn(std::move(text));
  co_return co_await std::move(op);
}

// `/compact`: the server compacts the context as this client's own turn, hosted like a turn.
dovek_async::Async<Outcome> compact(Invocation, Context& c) {
  auto& host = c.interface.turn();
  // With no earlier messages no turn is started. A dim notice is committed instead and the command
  // still counts as done, unless writing the notice fails.
  if (c.interface.state().conversation.earlier_messages().empty()) {
    auto dim = Line({dovek_tui::custom_terminal::buffer::Span{
        "nothing to compact",
        dovek_tui::custom_terminal::buffer::Style{.add = dovek_tui::custom_terminal::buffer::modifier::kDim}}});
    if (auto r = c.out.commit(dovek_tui::commit::BlockKind::Notice, {std::move(dim)}, c.terminal); !r)
      co_return outcome::Failed{r.error().message()};
    co_return outcome::Continue{};
  }
  auto op = turn_host::run_turn(host, c.terminal, c.interface.terminal_input(), c.session, turn_host::CompactTurn{});
  if (auto done = co_await std::move(op); !done) co_return outcome::Failed{done.error()};
  co_return outcome::Continue{};
}

// `kind` is what server_turn reads to choose the text it sends, so it must agree with `name`. The
// compact row leaves `takes` and `main_conversation_only` at their defaults.
constexpr commands::Command kCommands[] = {
    {.kind = K::Loop,
     .name = "loop",
     .takes = Takes::Text,
     .description = "schedule a recurring automation",
     .row = 220,
     .run = server_turn,
     .main_conversation_only = true},
    {.kind = K::Megaplan,
     .name = "megaplan",
     .takes = Takes::Text,
     .description = "plan remotely on a VM, implement locally",
     .row = 240,
     .run = server_turn,
     .main_conversation_only = true},
    {.kind = K::Megareview,
     .name = "megareview",
     .takes = Takes::Text,
     .description = "run a cloud multi-agent review",
     .row = 250,
     .run = server_turn,
     .main_conversation_only = true},
    {.kind = K::Compact, .name = "compact", .description = "summarize older context", .row = 120, .run = compact},
};

}  // namespace

// The span points into a constant array with static storage, so callers may keep it for the whole
// run.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::turn
