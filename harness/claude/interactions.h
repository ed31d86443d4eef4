#pragma once

// A Claude Code request that waits for a person: a tool use to allow or refuse, or the
// AskUserQuestion tool with questions to answer.

#include "formats/json_value.h"

namespace dovek_harness::claude::interactions {

enum class DialogKind : uint8_t { Approval, Question };

struct Dialog {
  DialogKind kind = DialogKind::Approval;
  dovek_formats::json::Value input;  // the request's "input" object
};

}  // namespace dovek_harness::claude::interactions
