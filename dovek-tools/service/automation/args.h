#pragma once

// What the model sees and sends for automation_update, and when a call only reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_tools::automation {

inline constexpr std::string_view kName = "automation_update";
inline constexpr std::string_view kDescription =
    "Create, list, remove, enable, or disable local scheduled prompts, including recurring automations and one-shot "
    "jobs.";

enum class AutomationMode : uint8_t { Create, List, Remove, Enable, Disable };

struct AutomationUpdateArgs {
  AutomationMode mode = AutomationMode::Create;
  std::optional<std::string> schedule;
  std::optional<std::string> prompt;
  std::optional<bool> once;
  std::optional<bool> durable;
  std::optional<uint64_t> expires_after_days;
  std::optional<std::string> id;
  friend bool operator==(const AutomationUpdateArgs&, const AutomationUpdateArgs&) = default;
};

// Read-only exactly when the arguments read in full with mode list.
bool is_read_only_call(const dovek_formats::json::Value& args);
// Outside Plan mode every call; in Plan mode the read-only ones.
bool allowed_in_mode(bool plan_mode, const dovek_formats::json::Value& args);

}  // namespace dovek_tools::automation

DOVEK_DECLARE_CODEC(dovek_tools::automation::AutomationMode);
DOVEK_DECLARE_CODEC(dovek_tools::automation::AutomationUpdateArgs);
