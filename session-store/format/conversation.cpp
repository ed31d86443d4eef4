/*
 * Lists the JSON fields of the conversation records, in written order, for the codecs defined at
 * the end. `req` fields must be present, `def` fields fall back to the member's default when
 * absent, and `opt` fields are left out when empty. The skip flags decide whether a default is
 * written at all. A tool call is a plain record nested in the assistant item; the other three are
 * inline items.
 */
#include "session-store/format/conversation.h"
#include "formats/record.h"
#include "session-store/format/inline_item.h"

namespace dovek_session_store::format {

constexpr auto describe(dovek_formats::tag_t<PersistedToolCall>) {
  using namespace dovek_formats;
  return record<PersistedToolCall>(
      "PersistedToolCall", req("call_id", &PersistedToolCall::call_id), req("name", &PersistedToolCall::name),
      req("arguments", &PersistedToolCall::arguments), def("surface", &PersistedToolCall::surface, kSkipIfDefault));
}

constexpr auto describe(dovek_formats::tag_t<UserItem>) {
  using namespace dovek_formats;
  // unattended has no skip flag, so false is written too. agent_messages is required: `[]` is
  // fine, but leaving out the key is an error.
  return record<UserItem>(
      "UserItem", def("unattended", &UserItem::unattended), req("text", &UserItem::text),
      def("images", &UserItem::images, kSkipIfEmpty), def("skill_contexts", &UserItem::skill_contexts, kSkipIfEmpty),
      def("skill_mentions", &UserItem::skill_mentions, kSkipIfEmpty), req("agent_messages", &UserItem::agent_messages));
}

constexpr auto describe(dovek_formats::tag_t<AssistantItem>) {
  using namespace dovek_formats;
  return record<AssistantItem>("AssistantItem", req("text", &AssistantItem::text),
                               def("linked_images", &AssistantItem::linked_images, kSkipIfEmpty),
                               def("stopped_early", &AssistantItem::stopped_early),
                               def("tool_calls", &AssistantItem::tool_calls, kSkipIfEmpty),
                               def("reasoning", &AssistantItem::reasoning, kSkipIfEmpty));
}

constexpr auto describe(dovek_formats::tag_t<ToolResultItem>) {
  using namespace dovek_formats;
  using T = ToolResultItem;
  // For the optional fields null reads the same as a missing key. A hidden line count of 0 is not
  // written, so it cannot be told from an absent one.
  return record<T>("ToolResultItem", req("call_id", &T::call_id), req("content", &T::content),
                   opt("model_content", &T::model_content), def("images", &T::images, kSkipIfEmpty),
                   opt("shell_command", &T::shell_command), def("is_error", &T::is_error),
                   def("committed_changes", &T::committed_changes, kSkipIfEmpty), opt("spool", &T::spool),
                   def("ui_hidden_suffix_lines", &T::ui_hidden_suffix_lines, kSkipIfDefault));
}

}  // namespace dovek_session_store::format

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::PersistedToolCall);
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::format::UserItem);
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::format::AssistantItem);
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::format::ToolResultItem);
