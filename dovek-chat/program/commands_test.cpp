#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "dovek-chat/app/commands/table.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/hosting/host_testing.h"
#include "dovek-chat/app/main_loop/idle_dispatch.h"
#include "dovek-tui/slash/slash.h"

namespace dovek_chat::program {
namespace {

using dovek_tui::slash::Payload;
using dovek_tui::slash::SlashCommand;

// What typing `name` with two words after it parses to, by the entry's argument rule.
SlashCommand typed(const app::commands::Command& c, std::string_view name) {
  SlashCommand want{.kind = c.kind};
  if (c.takes == Payload::Text) want.arg = "first second";
  if (c.takes == Payload::FirstWord) want.arg = "first";
  if (c.takes == Payload::OwnName) want.arg = std::string(name);
  return want;
}

// Every name a room registers parses to its command with the entry's argument rule.
TEST(CommandRows, EveryRegisteredNameParsesToItsCommand) {
  size_t named = 0;
  for (const auto& c : app::commands::table()) {
    if (c.name.empty()) continue;
    ++named;
    for (auto name : {c.name, c.also[0], c.also[1]}) {
      if (name.empty()) continue;
      const auto text = "/" + std::string(name) + " first second";
      EXPECT_EQ(SlashCommand::parse(text), typed(c, name)) << text;
      EXPECT_TRUE(dovek_tui::slash::is_builtin_command_name(name)) << name;
    }
  }
  EXPECT_GT(named, 0u);
}

// The popup shows one row for each entry with a description, in the order of their places: the
// entries of a kind of the parser's own and those known by their names alone.
TEST(CommandRows, ThePopupRowsAreTheEntriesInTheirPlaces) {
  std::vector<const app::commands::Command*> shown;
  for (const auto& c : app::commands::entries())
    if (!c.description.empty()) shown.push_back(&c);
  const auto rows = dovek_tui::slash::builtin_commands();
  ASSERT_EQ(rows.size(), shown.size());
  int place = 0;
  for (const auto& row : rows) {
    const auto* entry = app::commands::find(*SlashCommand::parse(row.name));
    ASSERT_NE(entry, nullptr) << row.name;
    EXPECT_EQ(row.name, "/" + std::string(entry->name));
    EXPECT_EQ(row.description, entry->description);
    EXPECT_LT(place, entry->row) << row.name;
    place = entry->row;
  }
}

// A command no kind of the parser's names: its argument comes back as a reply.
dovek_async::Async<app::commands::Outcome> parrot(app::commands::Invocation i, app::commands::Context& c) {
  co_return app::commands::shown(c.out, app::commands::commit_lines(c.out, c.terminal, {"said: " + i.command.arg}));
}

using app::hosting::testing_host::HostTest;
TEST_F(HostTest, AnEntryWithoutAKindIsParsedListedAndRunByItsName) {
  std::vector<app::commands::Command> entries(app::commands::entries().begin(), app::commands::entries().end());
  entries.push_back({.name = "parrot",
                     .also = {"polly"},
                     .takes = Payload::Text,
                     .description = "answer with the text",
                     .row = 285,
                     .run = parrot});
  const app::commands::Catalogue catalogue(entries);
  dovek_tui::slash::use_catalogue(catalogue.view());

  const auto parsed = SlashCommand::parse("/parrot first second");
  const auto by_other_name = SlashCommand::parse("/polly x");
  std::vector<std::string> listed;
  for (const auto* row : dovek_tui::slash::visible_entries("/p")) listed.push_back(std::string(row->name));
  const auto known = dovek_tui::slash::known_command_prefix_len_with_skills("/parrot now", {});
  // The rest of the tests parse with the chat's own table.
  static const app::commands::Catalogue own(app::commands::entries());
  dovek_tui::slash::use_catalogue(own.view());

  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (SlashCommand{.kind = SlashCommand::Kind::Named, .arg = "first second", .name = "parrot"}));
  ASSERT_TRUE(by_other_name);
  EXPECT_EQ(app::commands::find(entries, *by_other_name), &entries.back());
  EXPECT_EQ(app::commands::find(entries, SlashCommand{.kind = SlashCommand::Kind::Named, .name = "parro"}), nullptr);
  // At its place, between /plugins and /ps, whatever else the rooms register.
  auto at = [&](std::string_view label) { return std::ranges::find(listed, label) - listed.begin(); };
  EXPECT_LT(at("/plugins"), at("/parrot"));
  EXPECT_EQ(at("/parrot") + 1, at("/ps"));
  EXPECT_EQ(known, (std::pair<bool, size_t>{true, 7}));
  EXPECT_EQ(SlashCommand::parse("/parrot")->kind, SlashCommand::Kind::Unknown);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    app::composer::terminal_input::TerminalInput in(h.rt.executor(), fds[0]);
    app::turn::turn_host::SessionContext session{
        .session = h.session, .cancel = {}, .blocking = h.rt.executor(), .sign_in_again = {}, .status = {}};
    app::main_loop::idle_dispatch::Context ctx{
        .parts = app->turn_parts(), .terminal = term, .input = in, .session = session};
    app::main_loop::idle_dispatch::Hosts hosts(ctx);
    auto ran = dovek_chat::session::session_testing::wait_for(
        h, app::commands::run(entries, {*parsed, "/parrot first second"}, hosts.context()));
    EXPECT_TRUE(std::holds_alternative<app::commands::outcome::Continue>(ran));
  }
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(has_line("said: first second"));
}

}  // namespace
}  // namespace dovek_chat::program
