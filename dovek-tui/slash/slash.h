#pragma once

// Slash commands: the built-in table, the parser of composer text, and the user's skills and
// custom commands that extend the set. What a command does is the chat's command table's.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovek_tui::slash {

struct BuiltinCommand {
  std::string_view name;  // with the "/"
  std::string_view description;
};

// The 36 built-in rows, in popup order.
std::span<const BuiltinCommand> builtin_commands();

// One of the user's skills (is_command false, tag "[Skill]") or custom commands ("[Command]").
struct SlashSkill {
  std::string name;
  std::string description;
  bool is_command = false;
};

struct SlashCommand {
  enum class Kind {
    Changelog,
    Quit,
    Login,
    Logout,
    Clear,
    Model,
    Fast,
    Stop,
    Ps,
    Effort,
    Plan,
    Goal,
    Loop,
    Megaplan,
    Megareview,
    Compact,
    Diff,
    Status,
    StatusLine,
    Resume,
    Fork,
    Btw,
    Rename,
    Agents,
    Remote,
    Voice,
    Theme,
    Appearance,
    Mcp,
    Browser,
    Plugins,
    Remember,
    Forget,
    Memory,
    Skills,
    Skill,
    CustomCommand,
    Unknown,
  };
  Kind kind = Kind::Unknown;
  // The payload: the first word or the whole argument text, as the command takes it; a skill's
  // or custom command's name; the typed name of an unknown command.
  std::string arg = {};
  // A custom command's whole typed text.
  std::string text = {};

  // Absent when the text is no slash command.
  static std::optional<SlashCommand> parse(std::string_view text);
  static std::optional<SlashCommand> parse_with_skills(std::string_view text, std::span<const SlashSkill> skills);
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

bool is_builtin_command_name(std::string_view name);
std::vector<const BuiltinCommand*> visible_entries(std::string_view prefix);
// Whether the first line starts with a known command, and the byte length of its first token.
std::pair<bool, size_t> known_command_prefix_len_with_skills(std::string_view text, std::span<const SlashSkill> skills);

}  // namespace dovek_tui::slash
