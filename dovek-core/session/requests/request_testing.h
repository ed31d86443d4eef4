#pragma once

// Sessions, tools, calls and images for the tests of the requests a session builds. Compiled
// once, in request_testing.cpp.

#include <cstddef>
#include <string>

#include "dovek-core/session/session_testing.h"

namespace dovek_core::session::test_support {

// One fixture for all the request tests.
using RequestTest = SessionTest;

// `s` with the system prompt "BASE".
ChatSession with_base_prompt(ChatSession s);
// A tool "does <first letter>" taking an empty object.
ToolDefinition tool(std::string name);
// A call of `name` with {"path":"a.txt"}.
mirel_core::completion::message::ToolCall call(std::string id, std::string name);
// The request's wire body, with a final newline as the golden files keep it.
std::string body(const ChatRequest& r);
// A successful outcome `text` with one small PNG.
dovek_execution_contracts::outcome::ToolOutcome image_outcome(std::string text);
// The bytes of that PNG, in base64.
std::string png_b64();
// The image parts of the request's messages.
size_t count_images(const ChatRequest& r);
// A user message "images" followed by `n` images of `type`.
mirel_core::completion::message::Message image_message(
    size_t n,
    mirel_core::completion::message::ImageMediaType type = mirel_core::completion::message::ImageMediaType::PNG);

}  // namespace dovek_core::session::test_support
