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

// What a typed command does while a turn runs, in the turn's own host (0) and in remote
// control's wait (2); Handled: it waits for the turn's end.
TEST(CommandTable, WhatRunsDuringATurn) {
  struct Case {
    std::string_view typed;
    int mode;
    StreamingKind runs;
  } cases[] = {
      {"/ps", 2, StreamingKind::ListBackgroundProcesses},
      {"/stop", 0, StreamingKind::StopBackgroundProcesses},
      {"/btw why", 2, StreamingKind::SideAction},
      {"/voice stop", 2, StreamingKind::Voice},
      {"/voice", 0, StreamingKind::Handled},
      {"/fast on", 0, StreamingKind::FastMode},
      {"/fast on", 2, StreamingKind::Handled},
      {"/theme", 0, StreamingKind::ThemePicker},
      {"/theme dark", 0, StreamingKind::Handled},
      {"/mcp", 0, StreamingKind::McpDialog},
      {"/mcp", 2, StreamingKind::Handled},
      {"/rename New title", 0, StreamingKind::Rename},
      {"/status", 0, StreamingKind::Status},
      {"/model x", 0, StreamingKind::Handled},
      {"/compact", 0, StreamingKind::Handled},
  };
  for (const auto& c : cases) {
    auto command = dovek_tui::slash::SlashCommand::parse(c.typed);
    ASSERT_TRUE(command) << c.typed;
    const auto* entry = find(command->kind);
    ASSERT_NE(entry, nullptr) << c.typed;
    const bool now = runs_during_turn(entry->during_turn, command->arg, c.mode);
    EXPECT_EQ(now ? entry->during_turn.runs : StreamingKind::Handled, c.runs) << c.typed << " in mode " << c.mode;
  }
  EXPECT_EQ(find(K::Fork)->during_turn.refused, "Fork the session once its running turn ends");
}

// The kinds the turn's loop leaves to the room that serves them have that room's handler, and only
// one entry runs each.
TEST(CommandTable, TheRoomsRunTheirLiveKinds) {
  const StreamingKind left_to_rooms[] = {StreamingKind::ListBackgroundProcesses, StreamingKind::StopBackgroundProcesses,
                                         StreamingKind::Voice, StreamingKind::AgentsStage};
  for (auto kind : left_to_rooms) {
    int served = 0;
    for (const auto& c : table())
      if (c.during_turn.runs == kind && c.during_turn.live) ++served;
    EXPECT_EQ(served, 1) << "kind " << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace dovek_chat::app::commands
