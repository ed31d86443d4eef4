/*
 * Defines the voice slash command and its two ways in: one for the idle loop and one for use while
 * a turn runs. Both check that the session has a voice service and then hand the argument to
 * voice_host::run, differing in where they find the state, the sender and the output.
 */
#include "dovek-chat/app/voice/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/app/turn/host.h"
#include "dovek-chat/app/voice/voice_host.h"

namespace dovek_chat::app::voice {

namespace {

using namespace commands::names;

dovek_async::Async<Outcome> voice(Invocation i, Context& c) {
  if (!c.session.voice) co_return outcome::Failed{hosting::session_context::missing_service("voice service")};
  auto& p = c.interface;
  // The call keeps the sender by reference while it runs.
  const auto events = p.loop().app_event_sender();
  auto op = voice_host::run(p.state().voice, p.sender(), c.out, events, c.terminal, i.command.arg, *c.session.voice);
  // The idle loop takes a command outcome, so an I/O error is reduced to its message here;
  // live_voice passes the result on unchanged.
  if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error().message()};
  co_return outcome::Continue{};
}

// The coroutine copies the view but not its characters, and holds `c` by reference, so the caller
// must keep both alive until it finishes.
dovek_async::Async<IoResult> live_voice(std::string_view argument, commands::LiveContext& c) {
  if (!c.session.voice)
    co_return IoResult(std::unexpected(
        IoError::custom(dovek_fs::io::ErrorKind::Other, hosting::session_context::missing_service("voice service"))));
  // Held here: the host keeps a reference to it while it runs.
  const auto events = c.turn.loop().app_event_sender();
  auto& around = c.turn.around();
  auto op = voice_host::run(around.state().voice, around, c.turn.out(), events, c.terminal, argument, *c.session.voice);
  co_return co_await std::move(op);
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Voice,
     .name = "voice",
     .takes = Takes::FirstWord,
     .description = "talk with the voice model, or mute or stop it",
     .row = 270,
     .run = voice,
     .main_conversation_only = true,
     .during_turn = {.runs = Live::Voice, .argument = Argument::NotBlank, .live = live_voice}},
};

}  // namespace

// The span points at a constant table with static storage, so callers may keep it.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::voice
