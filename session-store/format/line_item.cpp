// SessionItem's members that walk its variant, compiled once here rather than in every caller
// that copies or moves a record (declared in line.h). Comparing and making one are in
// line_item_make.cpp: together they cost more than one source should.

#include "session-store/format/line.h"

#include <type_traits>
#include <utility>

namespace dovek_session_store::format {

static_assert(std::is_nothrow_move_constructible_v<ItemData> && std::is_nothrow_move_assignable_v<ItemData>);

SessionItem::SessionItem() : data_(std::in_place_index<static_cast<size_t>(Kind::TurnComplete)>) {}
SessionItem::SessionItem(const SessionItem&) = default;
SessionItem::SessionItem(SessionItem&&) noexcept = default;
SessionItem& SessionItem::operator=(const SessionItem&) = default;
SessionItem& SessionItem::operator=(SessionItem&&) noexcept = default;
SessionItem::~SessionItem() = default;

}  // namespace dovek_session_store::format
