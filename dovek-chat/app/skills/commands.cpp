/*
 * Implements the skill-related slash commands and hands them out as one constant table. The picker
 * command reads the workspace's catalogue and opens the picker with it, or writes the lookup error
 * to the transcript. The other two handlers send a prompt and return the outcome of that send as
 * their own.
 */
#include "dovek-chat/app/skills/commands.h"

#include <algorithm>

#include "async/awaitable.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/skills/skill_catalogue.h"

namespace dovek_chat::app::skills {

namespace {

using namespace commands::names;

dovek_async::Async<Outcome> skills(Invocation, Context& c) {
  if (!c.session.skills) {
    c.out.notice(hosting::session_context::missing_service("skills"), /*error=*/true);
    co_return outcome::Continue{};
  }
  auto& p = c.interface;
  auto catalogue = c.session.skills->entries(p.workspace_root());
  // A failed lookup is written as a reply block; the notice is used only if that write fails as
  // well. Either way the command ends with Continue.
  if (!catalogue) {
    if (auto r = c.out.commit(dovek_tui::commit::BlockKind::Reply, {Line::raw(catalogue.error())}, c.terminal); !r)
      c.out.notice(r.error().message(), /*error=*/true);
    co_return outcome::Continue{};
  }
  p.open_skills_picker(std::move(*catalogue));
  co_return outcome::Continue{};
}

// A skill or custom command chosen in the popup goes as the prompt its typed text would.
dovek_async::Async<Outcome> skill(Invocation i, Context& c) {
  // Rebuilds the prompt from the argument: "visualize" is sent as "/visualize".
  auto op = c.send_prompt("/" + i.command.arg);
  co_return co_await std::move(op);
}

dovek_async::Async<Outcome> custom(Invocation i, Context& c) {
  // A command removed since the composer learnt of it is not sent as a prompt.
  if (c.session.skills) {
    auto catalogue = c.session.skills->entries(c.interface.workspace_root());
    // Only a catalogue that was read can turn the command away. If the lookup fails, or the
    // session has no catalogue, the text is still sent.
    if (catalogue && std::none_of(catalogue->begin(), catalogue->end(),
                                  [&](const skill_catalogue::SkillEntry& e) { return e.name == i.command.arg; })) {
      if (auto r = c.out.commit(dovek_tui::commit::BlockKind::Reply,
                                {Line::raw("command /" + i.command.arg + " is no longer available")}, c.terminal);
          !r)
        co_return outcome::Failed{r.error().message()};
      co_return outcome::Continue{};
    }
  }
  auto op = c.send_prompt(std::move(i.command.text));
  co_return co_await std::move(op);
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Skills,
     .name = "skills",
     .description = "pick a user-defined skill",
     .row = 140,
     .run = skills,
     .during_turn = {.runs = Live::SkillsPicker, .when = When::InTurnHost}},
    {.kind = K::Skill,
     .name = "visualize",
     .takes = Takes::OwnName,
     .description = "create or edit a local interactive Canvas",
     .row = 230,
     .run = skill},
    {.kind = K::CustomCommand, .run = custom},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::skills
