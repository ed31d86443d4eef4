#pragma once

// The conversation records of a transcript: user messages, assistant replies with their tool
// calls, and tool results.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"
#include "session-store/agent_message.h"
#include "session-store/records/content.h"
#include "session-store/records/format/images.h"
#include "session-store/records/shell_command.h"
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

  // The tool a "tool_call" call stands for (its inner name and arguments), or this call itself.
  std::pair<std::string_view, const dovek_formats::json::Value&> effective_call() const;

  friend bool operator==(const PersistedToolCall&, const PersistedToolCall&) = default;
};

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

}  // namespace dovek_session_store::format

DOVEK_DECLARE_CODEC(dovek_session_store::format::UserItem);
DOVEK_DECLARE_CODEC(dovek_session_store::format::AssistantItem);
DOVEK_DECLARE_CODEC(dovek_session_store::format::ToolResultItem);

DOVEK_DECLARE_CODEC(dovek_session_store::format::PersistedToolCall);
