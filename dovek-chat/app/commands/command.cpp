#include "dovek-chat/app/commands/command.h"

#include "async/awaitable.h"
#include "dovek-chat/app/commands/table.h"

namespace dovek_chat::app::commands {

bool runs_during_turn(const DuringTurn& during, std::string_view argument, int mode) {
  using When = DuringTurn::When;
  using Argument = DuringTurn::Argument;
  if (during.runs == StreamingKind::Handled) return false;
  if (during.when == When::InTurnHost && mode != 0) return false;
  if (during.when == When::NotInRemoteWait && mode == 2) return false;
  if (during.argument == Argument::None && !argument.empty()) return false;
  if (during.argument == Argument::NotBlank && argument.find_first_not_of(' ') == std::string_view::npos) return false;
  return true;
}

const Command* find(dovek_tui::slash::SlashCommand::Kind kind) {
  for (const auto& c : table())
    if (c.kind == kind) return &c;
  return nullptr;
}

bool main_conversation_only(dovek_tui::slash::SlashCommand::Kind kind) {
  const auto* command = find(kind);
  return command && command->main_conversation_only;
}

dovek_async::Async<Outcome> run(Invocation invocation, Context& ctx) {
  const auto* command = find(invocation.command.kind);
  if (!command) co_return outcome::Failed{"internal error: " + invocation.typed + " has no handler"};
  auto op = command->run(std::move(invocation), ctx);
  co_return co_await std::move(op);
}

}  // namespace dovek_chat::app::commands
