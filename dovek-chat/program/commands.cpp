// The chat's table of slash commands: each room's registrations, gathered once.

#include <algorithm>
#include <string>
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

// The names and popup rows of the table's commands, for the parser and the popup.
struct Rows {
  std::vector<std::string> labels;  // "/" and the name, one for each row
  std::vector<dovek_tui::slash::BuiltinCommand> rows;
  std::vector<dovek_tui::slash::CommandName> names;
};

const Rows& rows() {
  static const Rows all = [] {
    Rows r;
    std::vector<const app::commands::Command*> shown;
    for (const auto& c : app::commands::table()) {
      if (c.name.empty()) continue;
      r.names.push_back({c.name, c.kind, c.takes});
      for (auto also : c.also)
        if (!also.empty()) r.names.push_back({also, c.kind, c.takes});
      if (!c.description.empty()) shown.push_back(&c);
    }
    std::stable_sort(shown.begin(), shown.end(), [](const auto* a, const auto* b) { return a->row < b->row; });
    r.labels.reserve(shown.size());
    for (const auto* c : shown) r.labels.push_back("/" + std::string(c->name));
    for (size_t i = 0; i < shown.size(); ++i) r.rows.push_back({r.labels[i], shown[i]->description});
    return r;
  }();
  return all;
}

// Before anything parses a command: the parser knows no command until the table is handed over.
[[maybe_unused]] const bool kRowsHandedOver = [] {
  dovek_tui::slash::use_catalogue({rows().rows, rows().names});
  return true;
}();

}  // namespace

}  // namespace dovek_chat::program

std::span<const dovek_chat::app::commands::Command> dovek_chat::app::commands::table() {
  static const std::vector<Command> all = [] {
    std::vector<Command> out;
    for (program::Rooms room : program::kRooms)
      for (const Command& c : room()) out.push_back(c);
    return out;
  }();
  return all;
}
