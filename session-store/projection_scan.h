#pragma once

// What the bounded projection scan reads of one transcript line: the kind of the record and, for
// the conversation kinds, the few fields it needs. Everything else is skipped unread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/codec_fwd.h"
#include "session-store/content.h"
#include "session-store/format/conversation.h"
#include "session-store/format/images.h"
#include "session-store/skills.h"

namespace dovek_session_store::projection_scan {

// The reduced forms of the three conversation kinds (ValidatedProjection::User and the like).
struct ProjectedUser {
  static constexpr std::string_view kVariant = "User";
  std::string text;
  std::vector<format::PersistedImage> images;
  std::vector<skills::SkillContext> skill_contexts;
  std::vector<skills::SkillMention> skill_mentions;
  friend bool operator==(const ProjectedUser&, const ProjectedUser&) = default;
};
struct ProjectedAssistant {
  static constexpr std::string_view kVariant = "Assistant";
  std::string text;
  bool stopped_early = false;
  std::vector<format::PersistedToolCall> tool_calls;
  std::vector<content::ReasoningMeta> reasoning;
  friend bool operator==(const ProjectedAssistant&, const ProjectedAssistant&) = default;
};
struct ProjectedToolResult {
  static constexpr std::string_view kVariant = "ToolResult";
  std::string call_id;
  bool is_error = false;
  friend bool operator==(const ProjectedToolResult&, const ProjectedToolResult&) = default;
};

struct ValidatedProjection {
  enum class Kind : uint8_t {
    User,
    Assistant,
    Meta,
    ToolResult,
    GoalTurn,
    AutomationTurn,
    TaskNotification,
    BrowserActionComplete,
    AgentMessageTurn,
    RootMessageTurn,
    UserShell,
    BrowserCredentialFill,
    GoalSet,
    GoalStatus,
    GoalUsage,
    Usage,
    GoalClear,
    ModelChanged,
    Compaction,
  };
  static constexpr std::array<std::string_view, 19> kKindNames = {"user",
                                                                  "assistant",
                                                                  "meta",
                                                                  "tool_result",
                                                                  "goal_turn",
                                                                  "automation_turn",
                                                                  "task_notification",
                                                                  "browser_action_complete",
                                                                  "agent_message_turn",
                                                                  "root_message_turn",
                                                                  "user_shell",
                                                                  "browser_credential_fill",
                                                                  "goal_set",
                                                                  "goal_status",
                                                                  "goal_usage",
                                                                  "usage",
                                                                  "goal_clear",
                                                                  "model_changed",
                                                                  "compaction"};

  using User = ProjectedUser;
  using Assistant = ProjectedAssistant;
  using ToolResult = ProjectedToolResult;

  Kind kind = Kind::User;
  // The reduced data of "user", "assistant" and "tool_result"; nothing for the other kinds.
  std::variant<std::monostate, User, Assistant, ToolResult> data;

  friend bool operator==(const ValidatedProjection&, const ValidatedProjection&) = default;
};

// Reads the data of a resolved kind: the three reduced forms from an object only, the data of
// every other kind dropped unexamined.
void read_projection_data(dovek_formats::In data, ValidatedProjection& out);

}  // namespace dovek_session_store::projection_scan

DOVEK_DECLARE_CODEC(dovek_session_store::projection_scan::ValidatedProjection::User);
DOVEK_DECLARE_CODEC(dovek_session_store::projection_scan::ValidatedProjection::Assistant);
DOVEK_DECLARE_CODEC(dovek_session_store::projection_scan::ValidatedProjection::ToolResult);
