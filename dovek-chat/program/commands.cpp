// The chat's table of slash commands: each room's registrations, gathered once.

#include <algorithm>
#include <vector>

#include "dovek-chat/app/account/commands.h"
#include "dovek-chat/app/browser/commands.h"
#include "dovek-chat/app/clear/commands.h"
#include "dovek-chat/app/commands/table.h"
#include "dovek-chat/app/fork/commands.h"
#include "dovek-chat/app/git_diff/commands.h"
#include "dovek-chat/app/goal/commands.h"
#include "dovek-chat/app/local_commands/commands.h"
#include "dovek-chat/app/mcp/commands.h"
#include "dovek-chat/app/memory/commands.h"
#include "dovek-chat/app/plugins/commands.h"
#include "dovek-chat/app/remote/commands.h"
#include "dovek-chat/app/rename/commands.h"
#include "dovek-chat/app/resume/commands.h"
#include "dovek-chat/app/settings/commands.h"
#include "dovek-chat/app/shell/commands.h"
#include "dovek-chat/app/side/commands.h"
#include "dovek-chat/app/skills/commands.h"
#include "dovek-chat/app/stage/commands.h"
#include "dovek-chat/app/status/commands.h"
#include "dovek-chat/app/status_line/commands.h"
#include "dovek-chat/app/turn/commands.h"
#include "dovek-chat/app/voice/commands.h"
#include "dovek-tui/slash/slash.h"

namespace dovek_chat::program {

namespace {

namespace app = dovek_chat::app;
using Rooms = std::span<const app::commands::Command> (*)();

// Every room that serves slash commands.
constexpr Rooms kRooms[] = {
    app::local_commands::slash_commands,
    app::clear::slash_commands,
    app::status::slash_commands,
    app::settings::slash_commands,
    app::account::slash_commands,
    app::shell::slash_commands,
    app::git_diff::slash_commands,
    app::plugins::slash_commands,
    app::status_line::slash_commands,
    app::remote::slash_commands,
    app::voice::slash_commands,
    app::rename::slash_commands,
    app::mcp::slash_commands,
    app::browser::slash_commands,
    app::memory::slash_commands,
    app::skills::slash_commands,
    app::turn::slash_commands,
    app::goal::slash_commands,
    app::fork::slash_commands,
    app::resume::slash_commands,
    app::stage::slash_commands,
    app::side::slash_commands,
};

// Every entry, those of the parser's kinds first, and how many of them there are.
struct Entries {
  std::vector<app::commands::Command> all;
  size_t kinded = 0;
};

const Entries& gathered() {
  static const Entries all = [] {
    Entries e;
    for (Rooms room : kRooms)
      for (const auto& c : room()) e.all.push_back(c);
    auto named = std::stable_partition(e.all.begin(), e.all.end(), [](const auto& c) {
      return c.kind != dovek_tui::slash::SlashCommand::Kind::Named;
    });
    e.kinded = static_cast<size_t>(named - e.all.begin());
    return e;
  }();
  return all;
}

// Before anything parses a command: the parser knows no command until the table is handed over.
// The table itself is gathered when the parser first needs it.
[[maybe_unused]] const bool kRowsHandedOver =
    (dovek_tui::slash::use_catalogue_from([] {
       static const app::commands::Catalogue catalogue(app::commands::entries());
       return catalogue.view();
     }),
     true);

}  // namespace

}  // namespace dovek_chat::program

std::span<const dovek_chat::app::commands::Command> dovek_chat::app::commands::entries() {
  return program::gathered().all;
}

std::span<const dovek_chat::app::commands::Command> dovek_chat::app::commands::table() {
  return entries().first(program::gathered().kinded);
}
