#pragma once

// The system prompt the model receives: the conversation's own prompt, then how answers are
// shown (terminal or graphical chat), then, while the user plans, the plan-mode rules. Model
// requests, compaction requests and the cache-warming prefix all go through this one function,
// so the same conversation state always gives the same bytes.

#include <string>
#include <string_view>

namespace dovek_prompts {

extern const std::string_view TERMINAL_PRESENTATION;
extern const std::string_view GRAPHICAL_PRESENTATION;
extern const std::string_view PLAN_MODE_SECTION;

std::string composed_system_prompt(std::string_view base, bool graphical, bool plan_mode);

}  // namespace dovek_prompts
