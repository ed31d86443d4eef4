#pragma once

// What the model sees and sends for apply_patch.

#include <cstdint>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_tools::apply_patch {

inline constexpr std::string_view kName = "apply_patch";
// The Markdown description: the patch envelope, its grammar and an example call.
extern const std::string_view kDescription;

inline constexpr uint32_t kMaxPatchBytes = 262144;  // of the envelope

struct ApplyPatchArgs {
  std::string input;  // the whole patch envelope
  friend bool operator==(const ApplyPatchArgs&, const ApplyPatchArgs&) = default;
};

struct ApplyPatchTool {
  static dovek_formats::json::Value parameters_schema();
};

}  // namespace dovek_tools::apply_patch

DOVEK_DECLARE_CODEC(dovek_tools::apply_patch::ApplyPatchArgs);
