#include "harness/event_testing.h"

#include <string>
#include <type_traits>

namespace dovek_harness::agent_testing {

namespace ev = dovek_harness::event;

std::string show(const ev::Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ev::InputStarted>) return "input " + v.turn_id + " " + v.client_id;
        if constexpr (std::is_same_v<T, ev::UserMessageRecorded>)
          return "recorded " + v.turn_id + " " + std::to_string(v.timestamp);
        if constexpr (std::is_same_v<T, ev::AssistantMessage>)
          return "message " + v.turn_id + " " + v.item_id + " " + v.text;
        if constexpr (std::is_same_v<T, ev::ToolStarted>)
          return "tool " + v.turn_id + " " + v.item_id + " " + v.tool + " " + v.input.dump();
        if constexpr (std::is_same_v<T, ev::ToolCompleted>)
          return "done " + v.turn_id + " " + v.item_id + " " + v.tool + " [" + v.output + "] " +
                 (v.success ? "ok" : "failed");
        if constexpr (std::is_same_v<T, ev::ToolOutputDelta>)
          return "output " + v.turn_id + " " + v.item_id + " " + v.delta;
        if constexpr (std::is_same_v<T, ev::ReasoningDelta>)
          return "reasoning " + v.turn_id + " " + v.item_id + " " + v.delta;
        if constexpr (std::is_same_v<T, ev::Question>)
          return "question " + v.turn_id + " " + v.request_id.dump() + " " + v.questions.dump();
        if constexpr (std::is_same_v<T, ev::UnsupportedRequest>)
          return "unsupported [" + v.turn_id + "] " + v.request_id.dump();
        if constexpr (std::is_same_v<T, ev::CommandApproval>) {
          std::string d;
          for (const auto& s : v.decisions) d += s + ",";
          return "approval " + v.turn_id + " " + v.item_id + " " + v.command + " " + v.cwd + " " + d + " " +
                 v.request_id.dump();
        }
        if constexpr (std::is_same_v<T, ev::ToolApproval>)
          return "tool approval " + v.turn_id + " " + v.tool + " " + v.cwd + " " + v.input.dump() + " " +
                 v.request_id.dump();
        if constexpr (std::is_same_v<T, ev::TextDelta>) return "text " + v.turn_id + " " + v.item_id + " " + v.delta;
        if constexpr (std::is_same_v<T, ev::TurnFinished>)
          return "finished " + v.turn_id + " " + std::to_string(static_cast<int>(v.outcome));
        return "other";
      },
      e);
}

}  // namespace dovek_harness::agent_testing
