/*
 * Declares the /resume slash command, also reachable as /r, and passes its whole context to the
 * picker that lists saved sessions and opens the chosen one.
 */
#include "dovek-chat/app/resume/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/resume/resume_picker_host.h"

namespace dovek_chat::app::resume {

namespace {

using namespace commands::names;

// The invocation is not used: the session is chosen in the picker, not by typed text.
dovek_async::Async<Outcome> resume(Invocation, Context& c) {
  auto op = resume_picker_host::run_resume(c);
  co_return co_await std::move(op);
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Resume,
     .name = "resume",
     .also = {"r"},
     .description = "browse and switch to a saved session",
     .row = 90,
     .run = resume,
     .main_conversation_only = true,
     .in_external_session = true},
};

}  // namespace

std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::resume
