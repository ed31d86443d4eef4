// SessionItem's members that walk its variant (copying, moving, comparing and making each kind of
// record), compiled once here rather than in every caller (declared in line.h).

#include "session-store/format/line.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace dovek_session_store::format {

static_assert(std::is_nothrow_move_constructible_v<ItemStorage> && std::is_nothrow_move_assignable_v<ItemStorage>);

SessionItem::SessionItem() : data_(std::in_place_index<static_cast<size_t>(Kind::TurnComplete)>) {}
SessionItem::SessionItem(const SessionItem&) = default;
SessionItem::SessionItem(SessionItem&&) noexcept = default;
SessionItem& SessionItem::operator=(const SessionItem&) = default;
SessionItem& SessionItem::operator=(SessionItem&&) noexcept = default;
SessionItem::~SessionItem() = default;

bool operator==(const SessionItem& a, const SessionItem& b) { return a.data_ == b.data_; }

template <SessionItem::Kind K>
SessionItem SessionItem::make(DataOf<K> data) {
  SessionItem item;
  using Stored = std::variant_alternative_t<static_cast<size_t>(K), ItemStorage>;
  item.data_.template emplace<static_cast<size_t>(K)>(Stored(std::move(data)));
  return item;
}

#define DOVEK_SESSION_ITEM_MAKE(K) template SessionItem SessionItem::make<ItemKind::K>(DataOf<ItemKind::K>);
DOVEK_SESSION_ITEM_MAKE(StreamFailure)
DOVEK_SESSION_ITEM_MAKE(Canvas)
DOVEK_SESSION_ITEM_MAKE(External)
DOVEK_SESSION_ITEM_MAKE(Meta)
DOVEK_SESSION_ITEM_MAKE(Usage)
DOVEK_SESSION_ITEM_MAKE(ModelChanged)
DOVEK_SESSION_ITEM_MAKE(User)
DOVEK_SESSION_ITEM_MAKE(UserShell)
DOVEK_SESSION_ITEM_MAKE(BrowserCredentialFill)
DOVEK_SESSION_ITEM_MAKE(BrowserActionComplete)
DOVEK_SESSION_ITEM_MAKE(Assistant)
DOVEK_SESSION_ITEM_MAKE(ToolResult)
DOVEK_SESSION_ITEM_MAKE(TurnComplete)
DOVEK_SESSION_ITEM_MAKE(GoalTurn)
DOVEK_SESSION_ITEM_MAKE(AutomationTurn)
DOVEK_SESSION_ITEM_MAKE(TaskNotification)
DOVEK_SESSION_ITEM_MAKE(AgentMessageTurn)
DOVEK_SESSION_ITEM_MAKE(RootMessageTurn)
DOVEK_SESSION_ITEM_MAKE(GoalSet)
DOVEK_SESSION_ITEM_MAKE(GoalStatus)
DOVEK_SESSION_ITEM_MAKE(GoalUsage)
DOVEK_SESSION_ITEM_MAKE(GoalClear)
DOVEK_SESSION_ITEM_MAKE(Compaction)
#undef DOVEK_SESSION_ITEM_MAKE
static_assert(std::variant_size_v<ItemData> == 23, "every kind's make is instantiated above");

}  // namespace dovek_session_store::format
