#pragma once

// The conversation records of a transcript: user messages, assistant replies with their tool
// calls, and tool results.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/json_value.h"
#include "formats/record.h"
#include "session-store/agent_message.h"
#include "session-store/content.h"
#include "session-store/format/images.h"
#include "session-store/format/inline_item.h"
#include "session-store/shell_command.h"
#include "session-store/skills.h"

namespace dovek_session_store::format {

// What kind of tool made a call.
enum class ToolSurface : uint8_t { Generic, Browser, Computer };

inline constexpr auto describe(dovek_formats::tag_t<ToolSurface>) {
  return dovek_formats::enumeration<ToolSurface>("ToolSurface", {"generic", "browser", "computer"});
}

struct PersistedToolCall {
  std::string call_id;
  std::string name;
  dovek_formats::json::Value arguments;  // free JSON: objects keyed in byte order, null allowed
  ToolSurface surface = ToolSurface::Generic;

  friend bool operator==(const PersistedToolCall&, const PersistedToolCall&) = default;
};

inline constexpr auto describe(dovek_formats::tag_t<PersistedToolCall>) {
  using namespace dovek_formats;
  return record<PersistedToolCall>(
      "PersistedToolCall", req("call_id", &PersistedToolCall::call_id), req("name", &PersistedToolCall::name),
      req("arguments", &PersistedToolCall::arguments), def("surface", &PersistedToolCall::surface, kSkipIfDefault));
}

// Kind "user": one message of the user.
struct UserItem {
  static constexpr std::string_view kVariant = "User";
  bool unattended = false;  // approvals of the turn are resolved without a person
  std::string text;
  std::vector<PersistedImage> images;
  std::vector<skills::SkillContext> skill_contexts;
  std::vector<skills::SkillMention> skill_mentions;
  std::vector<agent_message::AgentMessage> agent_messages;  // always written, [] when empty

  friend bool operator==(const UserItem&, const UserItem&) = default;
};

inline constexpr auto describe(dovek_formats::tag_t<UserItem>) {
  using namespace dovek_formats;
  return record<UserItem>(
      "UserItem", def("unattended", &UserItem::unattended), req("text", &UserItem::text),
      def("images", &UserItem::images, kSkipIfEmpty), def("skill_contexts", &UserItem::skill_contexts, kSkipIfEmpty),
      def("skill_mentions", &UserItem::skill_mentions, kSkipIfEmpty), req("agent_messages", &UserItem::agent_messages));
}

// Kind "assistant": one reply of the model.
struct AssistantItem {
  static constexpr std::string_view kVariant = "Assistant";
  std::string text;
  std::vector<LinkedImage> linked_images;
  bool stopped_early = false;
  std::vector<PersistedToolCall> tool_calls;  // in the order the model made them
  std::vector<content::ReasoningMeta> reasoning;

  friend bool operator==(const AssistantItem&, const AssistantItem&) = default;
};

inline constexpr auto describe(dovek_formats::tag_t<AssistantItem>) {
  using namespace dovek_formats;
  return record<AssistantItem>("AssistantItem", req("text", &AssistantItem::text),
                               def("linked_images", &AssistantItem::linked_images, kSkipIfEmpty),
                               def("stopped_early", &AssistantItem::stopped_early),
                               def("tool_calls", &AssistantItem::tool_calls, kSkipIfEmpty),
                               def("reasoning", &AssistantItem::reasoning, kSkipIfEmpty));
}

// Kind "tool_result": the outcome of one tool call.
struct ToolResultItem {
  static constexpr std::string_view kVariant = "ToolResult";
  std::string call_id;
  std::string content;
  std::optional<std::string> model_content;  // given to the model in place of `content`
  std::vector<PersistedImage> images;
  std::optional<shell_command::ShellCommand> shell_command;
  bool is_error = false;
  std::vector<std::string> committed_changes;
  std::optional<SpoolPointer> spool;  // `content` then holds the shortened text
  uint8_t ui_hidden_suffix_lines = 0;

  friend bool operator==(const ToolResultItem&, const ToolResultItem&) = default;
};

inline constexpr auto describe(dovek_formats::tag_t<ToolResultItem>) {
  using namespace dovek_formats;
  using T = ToolResultItem;
  return record<T>("ToolResultItem", req("call_id", &T::call_id), req("content", &T::content),
                   opt("model_content", &T::model_content), def("images", &T::images, kSkipIfEmpty),
                   opt("shell_command", &T::shell_command), def("is_error", &T::is_error),
                   def("committed_changes", &T::committed_changes, kSkipIfEmpty), opt("spool", &T::spool),
                   def("ui_hidden_suffix_lines", &T::ui_hidden_suffix_lines, kSkipIfDefault));
}

}  // namespace dovek_session_store::format

template <>
struct dovek_formats::Codec<dovek_session_store::format::UserItem>
    : dovek_session_store::format::InlineItemCodec<dovek_session_store::format::UserItem> {};
template <>
struct dovek_formats::Codec<dovek_session_store::format::AssistantItem>
    : dovek_session_store::format::InlineItemCodec<dovek_session_store::format::AssistantItem> {};
template <>
struct dovek_formats::Codec<dovek_session_store::format::ToolResultItem>
    : dovek_session_store::format::InlineItemCodec<dovek_session_store::format::ToolResultItem> {};
