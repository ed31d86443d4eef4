#pragma once

// Slash commands: the parser of composer text over the rows the chat's command table hands over,
// and the user's skills and custom commands that extend the set. What a command does, and how it
// is typed and shown, is the table's.

#include <cstddef>
#include <cstdint>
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

// The popup's rows of the table's commands, in popup order.
std::span<const BuiltinCommand> builtin_commands();

// One of the user's skills (is_command false, tag "[Skill]") or custom commands ("[Command]").
struct SlashSkill {
  std::string name;
  std::string description;
  bool is_command = false;
};

struct SlashCommand {
  // The commands of the chat's table, one entry each, and the user's skills and custom commands;
  // Named: a command of the table known by its name alone.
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
    Named,
  };
  Kind kind = Kind::Unknown;
  // The payload: the first word or the whole argument text, as the command takes it; a skill's
  // or custom command's name; the typed name of an unknown command.
  std::string arg = {};
  // A custom command's whole typed text.
  std::string text = {};
  // The name a Named command was typed as.
  std::string name = {};

  // Absent when the text is no slash command.
  static std::optional<SlashCommand> parse(std::string_view text);
  static std::optional<SlashCommand> parse_with_skills(std::string_view text, std::span<const SlashSkill> skills);
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

// What a command takes of the text after its name: nothing, the first word, all of it; or it is
// the skill of its own name.
enum class Payload : uint8_t { None, FirstWord, Text, OwnName };

// One name a command is typed as (without the "/").
struct CommandName {
  std::string_view name;
  SlashCommand::Kind kind;
  Payload payload;
};

// What the parser and the popup know of the table's commands. The chat hands its table's rows over
// before the first parse; until then no command is known.
struct Catalogue {
  std::span<const BuiltinCommand> rows;  // in popup order
  std::span<const CommandName> names;
};
void use_catalogue(Catalogue catalogue);
// The same, with the table built by `source` when a command is first parsed or listed rather than
// before main, which every command pays; `source` returns the same table each time.
using CatalogueSource = Catalogue (*)();
void use_catalogue_from(CatalogueSource source);

bool is_builtin_command_name(std::string_view name);
std::vector<const BuiltinCommand*> visible_entries(std::string_view prefix);
// Whether the first line starts with a known command, and the byte length of its first token.
std::pair<bool, size_t> known_command_prefix_len_with_skills(std::string_view text, std::span<const SlashSkill> skills);

}  // namespace dovek_tui::slash
