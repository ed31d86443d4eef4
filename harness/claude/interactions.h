#pragma once

// A Claude Code request that waits for a person: a tool use to allow or refuse, or the
// AskUserQuestion tool with questions to answer.

#include <expected>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "formats/json_value.h"
#include "harness/error.h"

namespace dovek_harness::claude {
class Claude;
}

namespace dovek_harness::claude::interactions {

enum class DialogKind : uint8_t { Approval, Question };

struct Dialog {
  DialogKind kind = DialogKind::Approval;
  dovek_formats::json::Value input;  // the request's "input" object
};

inline constexpr const char* kDeclined = "Dovek declined this native request";

// The question form of an AskUserQuestion input: one to three single-choice questions of two or
// three options each; none otherwise.
std::optional<dovek_formats::json::Value> questions(const dovek_formats::json::Value& input);
// The input with "answers" mapping each question's text to the label chosen for it; none when
// the answer does not fit the form.
std::optional<dovek_formats::json::Value> answered(dovek_formats::json::Value input,
                                                   const dovek_formats::json::Value& answer);
// Allows the tool with `updated` input, or refuses (and asks Claude Code to interrupt) without.
[[nodiscard]] dovek_async::Async<std::expected<void, Error>> respond(const Claude& claude, std::string request_id,
                                                                     std::optional<dovek_formats::json::Value> updated);

}  // namespace dovek_harness::claude::interactions
