#pragma once

// Records of what happens beside the conversation: shell runs by the user, browser credential
// fills, automation turns and notices from background tasks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/record.h"
#include "session-store/format/inline_item.h"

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

inline constexpr auto describe(dovek_formats::tag_t<UserShellExecution>) {
  using namespace dovek_formats;
  using U = UserShellExecution;
  return record<U>("UserShellExecution", req("command", &U::command), req("output", &U::output),
                   req("status", &U::status), opt("exit_code", &U::exit_code));
}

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

inline constexpr auto describe(dovek_formats::tag_t<CredentialFill>) {
  using namespace dovek_formats;
  using C = CredentialFill;
  return record<C>("CredentialFill", req("source_call_id", &C::source_call_id), req("origin", &C::origin),
                   req("status", &C::status), req("filled_fields", &C::filled_fields));
}

// "automation_turn": a turn that an automation started.
struct AutomationTurnItem {
  static constexpr std::string_view kVariant = "AutomationTurn";
  std::string automation_id;
  std::string text;
  friend bool operator==(const AutomationTurnItem&, const AutomationTurnItem&) = default;
};
inline constexpr auto describe(dovek_formats::tag_t<AutomationTurnItem>) {
  using namespace dovek_formats;
  return record<AutomationTurnItem>("AutomationTurnItem", req("automation_id", &AutomationTurnItem::automation_id),
                                    req("text", &AutomationTurnItem::text));
}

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
inline constexpr auto describe(dovek_formats::tag_t<TaskNotificationItem>) {
  using namespace dovek_formats;
  using T = TaskNotificationItem;
  return record<T>("TaskNotificationItem", req("task_id", &T::task_id), req("task", &T::task), req("text", &T::text));
}

}  // namespace dovek_session_store::format

template <>
struct dovek_formats::Codec<dovek_session_store::format::AutomationTurnItem>
    : dovek_session_store::format::InlineItemCodec<dovek_session_store::format::AutomationTurnItem> {};
template <>
struct dovek_formats::Codec<dovek_session_store::format::TaskNotificationItem>
    : dovek_session_store::format::InlineItemCodec<dovek_session_store::format::TaskNotificationItem> {};
