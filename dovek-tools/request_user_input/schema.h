/*
 * Gives request_user_input its fixed name and description as compile-time text, and its argument
 * schema through a static call that needs no object.
 */
#pragma once

// What the model sees of request_user_input. The arguments are the execution contracts'
// RequestUserInputArgs.

#include <string_view>

#include "formats/json_value.h"

namespace dovek_tools::request_user_input {

inline constexpr std::string_view kName = "request_user_input";
// The limits of one to three questions and 60000 to 240000 ms are only prose here and enforce
// nothing, so they must be kept in step with the code that checks them.
inline constexpr std::string_view kDescription =
    "Request user input for one to three short questions and wait for the response. Set autoResolutionMs, from "
    "60000 to 240000 milliseconds, only when the question is useful but non-blocking and continuing with best "
    "judgment is acceptable if the user does not answer; omit it when explicit user input is required. Available in "
    "interactive Default and Plan modes. Use for clarification, not permission approval. An unavailable or "
    "cancelled question is not a user answer and grants no permission.";

struct RequestUserInputTool {
  static dovek_formats::json::Value parameters_schema();
};

}  // namespace dovek_tools::request_user_input
