#pragma once

// What a block committed to the transcript is; the kind decides the spacing around it.

#include <cstdint>

namespace dovek_tui::commit {

enum class BlockKind : uint8_t {
  // A message of the user: padded as the user's block.
  UserMessage = 0,
  // An assistant block that starts a new block.
  Assistant = 1,
  // An assistant block that directly follows a run of tool calls that all succeeded.
  AssistantAfterTools = 2,
  // The continuation of the current block: never preceded by an empty line.
  Continuation = 3,
  // A tool cell or an Explored group.
  ToolCell = 4,
  // The answer to a command.
  Reply = 5,
  Notice = 6,
  // A replayed or restored transcript: its trailing empty lines are dropped.
  Transcript = 7,
  // The banner: its trailing empty lines are dropped, and an empty line always precedes it.
  Banner = 8,
  Plan = 9,
  PlanProgress = 10,
};

}  // namespace dovek_tui::commit
