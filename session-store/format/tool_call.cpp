/*
 * Resolves a "tool_call" wrapper to the tool named in its arguments, or keeps the outer call when
 * the inner one is not well formed.
 */
#include "session-store/format/conversation.h"

namespace dovek_session_store::format {

namespace {
constexpr size_t kMaxInnerNameBytes = 1024;
}  // namespace

// The result borrows from this object, so it must not outlive the call or a change to its
// arguments.
std::pair<std::string_view, const dovek_formats::json::Value&> PersistedToolCall::effective_call() const {
  if (name == "tool_call" && arguments.is_object()) {
    const auto* inner_name = arguments.find("name");
    const auto* inner_args = arguments.find("arguments");
    if (inner_name && inner_name->is_string() && inner_args && inner_args->is_object()) {
      const std::string& n = inner_name->as_string();
      // A name of 1024 bytes still passes; 1025 falls back to the outer call.
      if (!n.empty() && n.size() <= kMaxInnerNameBytes && n != "tool_call" && n != "tool_search") {
        return {n, *inner_args};
      }
    }
  }
  return {name, arguments};
}

}  // namespace dovek_session_store::format
