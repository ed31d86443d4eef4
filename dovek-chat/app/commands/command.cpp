/*
 * Finds the entry for a parsed slash command, decides whether it may run while a turn is running,
 * and hands it to its handler. Lookup and dispatch work on a given span of entries, with overloads
 * that pass the whole table. Catalogue turns a span into the names and popup rows that its view
 * exposes.
 */
#include "dovek-chat/app/commands/command.h"

#include <algorithm>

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
  // Only spaces count as blank: an empty argument or "  " makes the command wait, while " x" lets
  // it run.
  if (during.argument == Argument::NotBlank && argument.find_first_not_of(' ') == std::string_view::npos) return false;
  return true;
}

const Command* find(std::span<const Command> entries, const dovek_tui::slash::SlashCommand& command) {
  using Kind = dovek_tui::slash::SlashCommand::Kind;
  for (const auto& c : entries) {
    if (c.kind != command.kind) continue;
    // Any kind but Named matches by kind alone, so /reset finds the Clear entry without comparing
    // names. The first match wins.
    if (c.kind != Kind::Named || c.name == command.name || std::ranges::find(c.also, command.name) != c.also.end())
      return &c;
  }
  return nullptr;
}

Catalogue::Catalogue(std::span<const Command> entries) {
  std::vector<const Command*> shown;
  for (const auto& c : entries) {
    // An entry without a name adds nothing here, neither its other names nor a popup row.
    if (c.name.empty()) continue;
    names_.push_back({c.name, c.kind, c.takes});
    for (auto also : c.also)
      if (!also.empty()) names_.push_back({also, c.kind, c.takes});
    if (!c.description.empty()) shown.push_back(&c);
  }
  // Stable, so entries with the same `row` keep their order in `entries`.
  std::stable_sort(shown.begin(), shown.end(), [](const auto* a, const auto* b) { return a->row < b->row; });
  labels_.reserve(shown.size());
  // Every label is in place before the first row is built from one, so growth of `labels_` cannot
  // move a string that a row already refers to.
  for (const auto* c : shown) labels_.push_back("/" + std::string(c->name));
  for (size_t i = 0; i < shown.size(); ++i) rows_.push_back({labels_[i], shown[i]->description});
}

const Command* find(dovek_tui::slash::SlashCommand::Kind kind) {
  for (const auto& c : table())
    if (c.kind == kind) return &c;
  return nullptr;
}

const Command* find(const dovek_tui::slash::SlashCommand& command) { return find(entries(), command); }

bool main_conversation_only(const dovek_tui::slash::SlashCommand& command) {
  const auto* entry = find(command);
  return entry && entry->main_conversation_only;
}

dovek_async::Async<Outcome> run(std::span<const Command> among, Invocation invocation, Context& ctx) {
  const auto* command = find(among, invocation.command);
  if (!command) co_return outcome::Failed{"internal error: " + invocation.typed + " has no handler"};
  // The lookup has to come first, since this move gives the invocation away.
  auto op = command->run(std::move(invocation), ctx);
  co_return co_await std::move(op);
}

dovek_async::Async<Outcome> run(Invocation invocation, Context& ctx) {
  auto op = run(entries(), std::move(invocation), ctx);
  co_return co_await std::move(op);
}

}  // namespace dovek_chat::app::commands
