#pragma once

// The one setting with which a session tells a native agent how much it may do without asking,
// and its translation into the Codex thread settings with the check that a thread took them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "formats/json_value.h"
#include "harness/error.h"

namespace dovek_harness::permissions {

// The values are the ones exchanged with the rest of the system; there is no 0.
enum class PermissionMode : uint8_t { Ask = 1, Auto = 2, FullAccess = 3 };

// "ask", "auto" or "full_access", as data writes the mode; empty for a value out of range.
std::string_view name(PermissionMode mode);
// The mode a name in data stands for, exactly; none for any other text.
std::optional<PermissionMode> from_name(std::string_view text);
// The mode a wire value 1 to 3 stands for.
std::optional<PermissionMode> from_value(int64_t value);

// The Codex thread settings of the mode: approval policy and reviewer, sandbox, and the fixed
// config that lets a workspace-write sandbox reach the network.
dovek_formats::json::Value codex(PermissionMode mode);
// Whether a thread/start or thread/resume reply reports the mode's settings.
[[nodiscard]] std::expected<void, Error> verify_codex(PermissionMode mode, const dovek_formats::json::Value& reply);

}  // namespace dovek_harness::permissions
