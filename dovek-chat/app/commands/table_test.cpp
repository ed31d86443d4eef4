#include "dovek-chat/app/commands/table.h"

#include <gtest/gtest.h>

#include <map>

namespace dovek_chat::app::commands {
namespace {

using K = dovek_tui::slash::SlashCommand::Kind;

// Every command the parser knows has one room that serves it, and only one.
TEST(CommandTable, EveryKindHasOneEntry) {
  std::map<int, int> served;
  for (const auto& c : table()) ++served[static_cast<int>(c.kind)];
  for (int k = 0; k <= static_cast<int>(K::Unknown); ++k) EXPECT_EQ(served[k], 1) << "kind " << k;
  EXPECT_EQ(served.size(), static_cast<size_t>(K::Unknown) + 1);
}

}  // namespace
}  // namespace dovek_chat::app::commands
