#include "dovek-chat/app/resume/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/dispatch/host_context.h"
#include "dovek-chat/app/resume/resume_picker_host.h"

namespace dovek_chat::app::resume {

namespace {

using namespace commands::names;

dovek_async::Async<Outcome> resume(Invocation, Context& c) {
  dispatch::idle_dispatch::Context whole{.parts = c.interface.parts(),
                                         .terminal = c.terminal,
                                         .input = c.interface.terminal_input(),
                                         .session = c.session};
  auto op = resume_picker_host::run_resume(whole);
  co_return co_await std::move(op);
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Resume, .run = resume, .main_conversation_only = true, .in_external_session = true},
};

}  // namespace

std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::resume
