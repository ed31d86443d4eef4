#include <gtest/gtest.h>

#include <string>

#include "dovek-chat/app/commands/table.h"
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

// The popup shows one row for each entry with a description, in the order of their places.
TEST(CommandRows, ThePopupRowsAreTheEntriesInTheirPlaces) {
  std::vector<const app::commands::Command*> shown;
  for (const auto& c : app::commands::table())
    if (!c.description.empty()) shown.push_back(&c);
  const auto rows = dovek_tui::slash::builtin_commands();
  ASSERT_EQ(rows.size(), shown.size());
  int place = 0;
  for (const auto& row : rows) {
    const auto* entry = app::commands::find(SlashCommand::parse(row.name)->kind);
    ASSERT_NE(entry, nullptr) << row.name;
    EXPECT_EQ(row.name, "/" + std::string(entry->name));
    EXPECT_EQ(row.description, entry->description);
    EXPECT_LT(place, entry->row) << row.name;
    place = entry->row;
  }
}

}  // namespace
}  // namespace dovek_chat::program
