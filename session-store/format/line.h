#pragma once

// One transcript line: the envelope (`ts`, `turn_id`, `recency_at_unix_ms`) and, in the same
// object, the record's `kind` and `data`. Lines are compact JSON, one record a line.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "formats/codec_fwd.h"
#include "formats/errors.h"
#include "formats/json_write.h"
#include "formats/time.h"
#include "fs/io_error.h"
#include "session-store/compaction.h"
#include "session-store/format/activity.h"
#include "session-store/format/conversation.h"
#include "session-store/format/external.h"
#include "session-store/format/header.h"
#include "session-store/format/usage.h"
#include "session-store/goal.h"
#include "session-store/records/canvas.h"
#include "session-store/root_agents/mailbox.h"

namespace dovek_session_store::format {

// The 23 record kinds, in declaration order; the index is the kind's place in `kItemKindNames`
// and in `ItemData`.
enum class ItemKind : uint8_t {
  StreamFailure,
  Canvas,
  External,
  Meta,
  Usage,
  ModelChanged,
  User,
  UserShell,
  BrowserCredentialFill,
  BrowserActionComplete,
  Assistant,
  ToolResult,
  TurnComplete,
  GoalTurn,
  AutomationTurn,
  TaskNotification,
  AgentMessageTurn,
  RootMessageTurn,
  GoalSet,
  GoalStatus,
  GoalUsage,
  GoalClear,
  Compaction,
};

inline constexpr std::array<std::string_view, 23> kItemKindNames = {"stream_failure",
                                                                    "canvas",
                                                                    "external",
                                                                    "meta",
                                                                    "usage",
                                                                    "model_changed",
                                                                    "user",
                                                                    "user_shell",
                                                                    "browser_credential_fill",
                                                                    "browser_action_complete",
                                                                    "assistant",
                                                                    "tool_result",
                                                                    "turn_complete",
                                                                    "goal_turn",
                                                                    "automation_turn",
                                                                    "task_notification",
                                                                    "agent_message_turn",
                                                                    "root_message_turn",
                                                                    "goal_set",
                                                                    "goal_status",
                                                                    "goal_usage",
                                                                    "goal_clear",
                                                                    "compaction"};

using ItemData =
    std::variant<StreamFailureItem, canvas::CanvasReference, Record, SessionMeta, SessionUsage, ModelChangedItem,
                 UserItem, UserShellExecution, CredentialFill, CredentialFill, AssistantItem, ToolResultItem,
                 std::monostate, goal::GoalTurnItem, AutomationTurnItem, TaskNotificationItem,
                 root_agents::mailbox::AgentMessageTurnItem, root_agents::mailbox::RootMessageTurn, goal::GoalSetItem,
                 goal::GoalStatusItem, goal::GoalUsageItem, goal::GoalClearItem, compaction::CompactionItem>;

// The data of a large kind, held on the heap: a record takes the room of its largest inline kind,
// and a long transcript is a list of small records (mostly usage), which would otherwise each
// take the room of a header or a tool result.
template <class T>
class Boxed {
 public:
  explicit Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  const T& get() const { return *p_; }
  friend bool operator==(const Boxed& a, const Boxed& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

namespace detail {

inline constexpr size_t kInlineItemBytes = 136;

template <class T>
using Stored = std::conditional_t<(sizeof(T) > kInlineItemBytes), Boxed<T>, T>;

template <class V>
struct Storage;
template <class... T>
struct Storage<std::variant<T...>> {
  using type = std::variant<Stored<T>...>;
};

template <class T>
const T& unbox(const T& v) {
  return v;
}
template <class T>
const T& unbox(const Boxed<T>& v) {
  return v.get();
}

}  // namespace detail

// How a record holds its data: the kinds of `ItemData` in the same order, the large ones boxed.
using ItemStorage = detail::Storage<ItemData>::type;

// One transcript record. Two kinds carry the same type (`CredentialFill`), so a record is made
// and taken apart by its kind rather than by its data's type.
class SessionItem {
 public:
  using Kind = ItemKind;
  template <Kind K>
  using DataOf = std::variant_alternative_t<static_cast<size_t>(K), ItemData>;

  // The data of each kind under the kind's own name.
  using StreamFailure = StreamFailureItem;
  using Canvas = canvas::CanvasReference;
  using External = Record;
  using Meta = SessionMeta;
  using Usage = SessionUsage;
  using ModelChanged = ModelChangedItem;
  using User = UserItem;
  using UserShell = UserShellExecution;
  using Assistant = AssistantItem;
  using ToolResult = ToolResultItem;
  using GoalTurn = goal::GoalTurnItem;
  using AutomationTurn = AutomationTurnItem;
  using TaskNotification = TaskNotificationItem;
  using AgentMessageTurn = root_agents::mailbox::AgentMessageTurnItem;
  using RootMessageTurn = root_agents::mailbox::RootMessageTurn;
  using GoalSet = goal::GoalSetItem;
  using GoalStatus = goal::GoalStatusItem;
  using GoalUsage = goal::GoalUsageItem;
  using GoalClear = goal::GoalClearItem;
  using Compaction = compaction::CompactionItem;

  // The members that walk the variant are compiled once, in line.cpp (`make` for every kind):
  // a caller that copies, compares or makes records instantiates none of the variant's machinery.
  SessionItem();
  SessionItem(const SessionItem&);
  SessionItem(SessionItem&&) noexcept;
  SessionItem& operator=(const SessionItem&);
  SessionItem& operator=(SessionItem&&) noexcept;
  ~SessionItem();

  template <Kind K>
  static SessionItem make(DataOf<K> data);
  static SessionItem turn_complete() { return SessionItem(); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  std::string_view kind_name() const { return kItemKindNames[data_.index()]; }
  // The stored data; `detail::unbox` gives a kind's value.
  const ItemStorage& data() const { return data_; }

  template <Kind K>
  const DataOf<K>* get_if() const {
    const auto* stored = std::get_if<static_cast<size_t>(K)>(&data_);
    return stored == nullptr ? nullptr : &detail::unbox(*stored);
  }
  template <Kind K>
  const DataOf<K>& get() const {
    return detail::unbox(std::get<static_cast<size_t>(K)>(data_));
  }

  // Reads the data of `kind` from its value ("turn_complete": null only).
  static SessionItem read_data(Kind kind, dovek_formats::In data);

  friend bool operator==(const SessionItem&, const SessionItem&);

 private:
  ItemStorage data_;
};

struct SessionLine {
  std::optional<int64_t> recency_at_unix_ms;  // the user activity the record stands for
  std::optional<std::string> turn_id;
  dovek_formats::Timestamp ts;
  SessionItem item;

  friend bool operator==(const SessionLine&, const SessionLine&) = default;
};

// One line assembled in memory: the object that SessionLine's description writes, followed by
// its line feed. On failure (a time or a path that cannot be written) nothing is produced.
[[nodiscard]] std::expected<std::string, dovek_formats::WriteError> encode_line(const SessionLine& line);

// Why a line could not be streamed: the record could not be put in JSON, or the file refused it.
using LineStreamError = std::variant<dovek_formats::WriteError, dovek_fs::io::IoError>;
std::string message_of(const LineStreamError& e);

// Streams lines into an open file descriptor (a transcript being rewritten through a temporary
// file); the bytes are those of `encode_line`. Output is buffered: call `flush` before the file
// is synced. The descriptor stays owned by the caller.
class LineStream {
 public:
  explicit LineStream(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<void, LineStreamError> write(const SessionLine& line);
  [[nodiscard]] std::expected<void, dovek_fs::io::IoError> flush();

 private:
  int fd_;
  std::string buffer_;
};

// Reads one line (whitespace and a trailing line feed allowed around the object).
[[nodiscard]] std::expected<SessionLine, dovek_formats::ReadError> read_line(std::string_view text);

}  // namespace dovek_session_store::format

template <>
struct dovek_formats::Codec<dovek_session_store::format::SessionLine> {
  static void write(Writer& w, const dovek_session_store::format::SessionLine& v);
  static void read(In in, dovek_session_store::format::SessionLine& out);
};
