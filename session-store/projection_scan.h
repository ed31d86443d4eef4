#pragma once

// What the bounded projection scan reads of one transcript line: the kind of the record and, for
// the conversation kinds, the few fields it needs. Everything else is skipped unread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/time.h"
#include "session-store/format/conversation.h"
#include "session-store/records/content.h"
#include "session-store/records/format/images.h"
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

// What the memory takes from one transcript line.
struct BoundedExtractionLine {
  struct UserText {
    std::string text;
    friend bool operator==(const UserText&, const UserText&) = default;
  };
  struct Assistant {
    bool stopped_early = false;
    bool has_tool_calls = false;
    bool used_memory_tool = false;
    friend bool operator==(const Assistant&, const Assistant&) = default;
  };
  struct ToolResult {
    std::string call_id;
    bool is_error = false;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  struct OtherTurn {
    friend bool operator==(const OtherTurn&, const OtherTurn&) = default;
  };
  struct Bookkeeping {
    friend bool operator==(const Bookkeeping&, const Bookkeeping&) = default;
  };

  dovek_formats::Timestamp ts;
  std::variant<UserText, Assistant, ToolResult, OtherTurn, Bookkeeping> value;

  friend bool operator==(const BoundedExtractionLine&, const BoundedExtractionLine&) = default;
};

// Reads one line fed in pieces, with constant work per byte and bounded memory: a copy of the
// line in which uninteresting strings are cut short, checked as it grows, parsed at the end.
class ProjectionScan {
 public:
  static constexpr size_t kMaxDepth = 128;
  static constexpr size_t kMaxCopyBytes = 262144;
  static constexpr size_t kMaxKeyBytes = 32;
  static constexpr size_t kMaxTsBytes = 64;
  static constexpr size_t kMaxNameBytes = 256;
  static constexpr size_t kMaxToolCalls = 64;
  static constexpr size_t kOtherStringBytes = 512;

  explicit ProjectionScan(size_t max_text_bytes) : max_text_bytes_(max_text_bytes) {}

  void feed(std::string_view bytes);
  // None for a malformed line, a line over a limit or of a kind not projected.
  std::optional<BoundedExtractionLine> finish() &&;

 private:
  enum class Role : uint8_t { Record, Data, ToolCall, Other };
  enum class Capture : uint8_t { Key, Kind, Ts, Text, Name, Other };
  enum class RecordKind : uint8_t { Unknown, User, Assistant, Other };
  struct Frame {
    bool object = true;
    Role role = Role::Other;  // objects
    bool tool_calls = false;  // arrays: the assistant's tool-call list
    bool expect_key = true;
    std::string key;
  };

  void fail() { poisoned_ = true; }
  bool push_copy(char b);
  void byte_outside(char b);
  void byte_inside(char b);
  void close_string();
  void after_value();

  std::vector<Frame> frames_;
  std::string copy_;
  std::optional<Capture> string_;
  std::string captured_;
  bool key_escaped_ = false;
  size_t other_bytes_ = 0;
  size_t tool_call_objects_ = 0;
  size_t max_text_bytes_;
  size_t max_depth_seen_ = 0;
  bool escaped_ = false;
  bool truncated_ = false;
  bool poisoned_ = false;
  RecordKind record_kind_ = RecordKind::Unknown;
  int unicode_digits_ = 0;
  int utf8_pending_ = 0;
  unsigned char utf8_low_ = 0x80, utf8_high_ = 0xBF;
};

// Reads the data of a resolved kind: the three reduced forms from an object only, the data of
// every other kind dropped unexamined.
void read_projection_data(dovek_formats::In data, ValidatedProjection& out);

}  // namespace dovek_session_store::projection_scan

DOVEK_DECLARE_CODEC(dovek_session_store::projection_scan::ValidatedProjection::User);
DOVEK_DECLARE_CODEC(dovek_session_store::projection_scan::ValidatedProjection::Assistant);
DOVEK_DECLARE_CODEC(dovek_session_store::projection_scan::ValidatedProjection::ToolResult);
