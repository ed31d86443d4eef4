#pragma once

// One row of the slash popup.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/slash/slash.h"

namespace dovek_tui::slash::prompt {

struct SlashPopupEntry {
  enum class Kind { Builtin = 0, Skill = 1, Command = 2 };
  Kind kind = Kind::Builtin;
  const BuiltinCommand* builtin = nullptr;  // Builtin rows
  std::string name = {};                    // Skill and Command rows
  std::string description = {};

  // What completion inserts: the table name, or "/" and the name.
  std::string command_label() const;
  // What choosing the row runs.
  SlashCommand command() const;
  friend bool operator==(const SlashPopupEntry&, const SlashPopupEntry&) = default;
};

}  // namespace dovek_tui::slash::prompt

namespace dovek_tui::slash {

std::vector<prompt::SlashPopupEntry> visible_entries_with_skills(std::string_view prefix,
                                                                 std::span<const SlashSkill> skills);

}  // namespace dovek_tui::slash
