#include "dovek-core/session/stream/tool_call_assembly.h"

#include "formats/record.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_core::session::convert {

std::vector<mirel_core::completion::message::ToolCall> assemble_tool_calls(PartialToolCalls partial) {
  constexpr std::string_view kTarget = "dovek_core::session::convert";
  std::vector<mirel_core::completion::message::ToolCall> calls;
  uint64_t lacking_identity = 0;
  for (auto& [index, call] : partial) {
    if (call.id.empty() || call.name.empty()) {
      ++lacking_identity;
      continue;
    }
    std::string_view trimmed = dovek_text::trim_white_space(call.arguments);
    dovek_formats::json::Value arguments{dovek_formats::json::Object{}};
    if (!trimmed.empty()) {
      auto parsed = dovek_formats::json::parse(trimmed);
      if (!parsed) {
        dovek_log::debug(kTarget, "tool call dropped: partial/malformed args (likely cancelled mid-stream)",
                         {{"tool", call.name}});
        continue;
      }
      arguments = std::move(*parsed);
    }
    if (calls.empty()) calls.reserve(4);
    mirel_core::completion::message::ToolCall out;
    out.id = std::move(call.id);
    out.function.name = std::move(call.name);
    out.function.arguments = std::move(arguments);
    calls.push_back(std::move(out));
  }
  if (!partial.empty() && lacking_identity == partial.size()) {
    std::string dropped = std::to_string(lacking_identity);
    dovek_log::warn(kTarget, "all tool_call deltas in this turn lacked id or name; tool intent discarded",
                    {{"dropped", dropped}});
  }
  return calls;
}

}  // namespace dovek_core::session::convert
