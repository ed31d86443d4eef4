/*
 * Gives read_skill its name, its wording for the model and its one-field argument record, whose
 * schema and codec are defined in args.cpp.
 */
#pragma once

// What the model sees and sends for read_skill.

#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_tools::read_skill {

inline constexpr std::string_view kName = "read_skill";
inline constexpr std::string_view kDescription =
    "Load the full instructions for a named bundled or user skill listed in the Skills section of the system "
    "prompt. When a task clearly matches a skill's description, call this before acting, then follow the returned "
    "instructions.";

struct ReadSkillArgs {
  std::string name;
  friend bool operator==(const ReadSkillArgs&, const ReadSkillArgs&) = default;
};

struct ReadSkillTool {
  static dovek_formats::json::Value parameters_schema();
};

}  // namespace dovek_tools::read_skill

// Placed after the namespace closes, at global scope; code that encodes or decodes the record
// needs this declaration in view first.
DOVEK_DECLARE_CODEC(dovek_tools::read_skill::ReadSkillArgs);
