/*
 * Classifies a message from the transcript items that follow its turn, up to the next item that
 * opens another turn. Three pieces of state are carried along: calls without a result, the latest
 * usable reply, and whether an assistant item was seen.
 */
#include "session-store/root_agents/recovery.h"

#include <algorithm>
#include <optional>

namespace dovek_session_store::root_agents::recovery {

using format::ItemKind;

RootMessageTranscriptStatus classify_root_message_transcript(const std::vector<format::SessionItem>& items,
                                                             std::string_view delivery_id) {
  auto start = std::find_if(items.begin(), items.end(), [&](const format::SessionItem& i) {
    const auto* turn = i.get_if<ItemKind::RootMessageTurn>();
    return turn != nullptr && turn->delivery_id == delivery_id;
  });
  if (start == items.end()) return NotRecorded{};
  std::vector<std::string> pending;
  std::optional<std::string> reply;
  bool started = false;
  for (auto it = start + 1; it != items.end(); ++it) {
    bool ends = false;
    switch (it->kind()) {
      case ItemKind::External:
      case ItemKind::User:
      case ItemKind::UserShell:
      case ItemKind::BrowserActionComplete:
      case ItemKind::GoalTurn:
      case ItemKind::AutomationTurn:
      case ItemKind::TaskNotification:
      case ItemKind::AgentMessageTurn:
      case ItemKind::RootMessageTurn:
        ends = true;
        break;
      case ItemKind::Assistant: {
        const auto& a = it->get<ItemKind::Assistant>();
        started = true;
        // Text beside tool calls is not an answer, so an earlier reply is dropped until a later
        // assistant item gives one.
        if (!a.tool_calls.empty()) {
          for (const auto& call : a.tool_calls) pending.push_back(call.call_id);
          reply.reset();
        } else if (a.stopped_early) {
          reply.reset();
        } else {
          reply = a.text;
        }
        break;
      }
      case ItemKind::ToolResult:
        // Removes each equal id: with c1 pending twice, one result for c1 leaves none.
        std::erase(pending, it->get<ItemKind::ToolResult>().call_id);
        break;
      case ItemKind::TurnComplete:
        // A turn that completed without an assistant item counts as answered with empty text.
        if (pending.empty() && !started) reply = std::string();
        break;
      default:
        break;
    }
    if (ends) break;
  }
  // A reply wins even if calls are still pending.
  if (reply) return Replied{std::move(*reply)};
  return Interrupted{std::move(pending), started};
}

}  // namespace dovek_session_store::root_agents::recovery
