#pragma once

// Records of what happens beside the conversation: shell runs by the user, browser credential
// fills, automation turns and notices from background tasks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"

namespace dovek_session_store::format {

enum class UserShellStatus : uint8_t { Incomplete, Completed, Failed, Cancelled, TimedOut };

inline constexpr auto describe(dovek_formats::tag_t<UserShellStatus>) {
  return dovek_formats::enumeration<UserShellStatus>("UserShellStatus",
                                                     {"incomplete", "completed", "failed", "cancelled", "timed_out"});
}

// "user_shell": a shell command that the user ran in the session.
struct UserShellExecution {
  std::string command;
  std::string output;
  UserShellStatus status = UserShellStatus::Incomplete;
  std::optional<int32_t> exit_code;  // none when the run has no exit code

  friend bool operator==(const UserShellExecution&, const UserShellExecution&) = default;
};

enum class CredentialFillStatus : uint8_t { Pending, Filled, Failed, Cancelled };

inline constexpr auto describe(dovek_formats::tag_t<CredentialFillStatus>) {
  return dovek_formats::enumeration<CredentialFillStatus>("CredentialFillStatus",
                                                          {"pending", "filled", "failed", "cancelled"});
}

// "browser_credential_fill" and "browser_action_complete" carry the same value; only the kind
// tells them apart.
struct CredentialFill {
  std::string source_call_id;
  std::string origin;
  CredentialFillStatus status = CredentialFillStatus::Pending;
  uint32_t filled_fields = 0;

  friend bool operator==(const CredentialFill&, const CredentialFill&) = default;
};

// "automation_turn": a turn that an automation started.
struct AutomationTurnItem {
  static constexpr std::string_view kVariant = "AutomationTurn";
  std::string automation_id;
  std::string text;
  friend bool operator==(const AutomationTurnItem&, const AutomationTurnItem&) = default;
};

enum class TaskKind : uint8_t { Megaplan, CloudTask, Megareview };

inline constexpr auto describe(dovek_formats::tag_t<TaskKind>) {
  return dovek_formats::enumeration<TaskKind>("TaskKind", {"megaplan", "cloud_task", "megareview"});
}

// "task_notification": a notice from a background task delivered into the session.
struct TaskNotificationItem {
  static constexpr std::string_view kVariant = "TaskNotification";
  std::string task_id;
  TaskKind task = TaskKind::Megaplan;
  std::string text;
  friend bool operator==(const TaskNotificationItem&, const TaskNotificationItem&) = default;
};

}  // namespace dovek_session_store::format

DOVEK_DECLARE_CODEC(dovek_session_store::format::AutomationTurnItem);
DOVEK_DECLARE_CODEC(dovek_session_store::format::TaskNotificationItem);

DOVEK_DECLARE_CODEC(dovek_session_store::format::UserShellExecution);
DOVEK_DECLARE_CODEC(dovek_session_store::format::CredentialFill);
