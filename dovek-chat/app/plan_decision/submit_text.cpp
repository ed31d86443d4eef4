#include "dovek-chat/app/plan_decision/submit_text.h"

namespace dovek_chat::app::plan_decision {

namespace {
constexpr std::string_view kFreshContext =
    "A previous agent produced the plan below to accomplish the user's task. Implement the plan in a fresh context. "
    "Treat the plan as the source of user intent, re-read files as needed, and carry the work through "
    "implementation and verification.";
constexpr std::string_view kImplement = "Implement the plan.";
}  // namespace

std::string implement_submit_text(bool clear_context, std::string_view body) {
  std::string text(clear_context ? kFreshContext : kImplement);
  // In a fresh context the prefix always stands above the body, even an empty one.
  if (clear_context || !body.empty()) {
    text += "\n\n";
    text += body;
  }
  return text;
}

}  // namespace dovek_chat::app::plan_decision
