#include "session-store/recency.h"

#include <limits>

#include "session-store/format/line.h"
#include "session-store/overlay.h"

namespace dovek_session_store::recency {

bool starts_work(const format::SessionItem& item) {
  using format::ItemKind;
  switch (item.kind()) {
    case ItemKind::User:
    case ItemKind::UserShell:
    case ItemKind::BrowserCredentialFill:
    case ItemKind::BrowserActionComplete:
    case ItemKind::GoalTurn:
    case ItemKind::AutomationTurn:
    case ItemKind::TaskNotification:
    case ItemKind::AgentMessageTurn:
    case ItemKind::RootMessageTurn:
      return true;
    case ItemKind::External:
      return std::holds_alternative<format::Record::User>(item.get<ItemKind::External>().event);
    default:
      return false;
  }
}

int64_t saturated_ms(uint64_t at_unix_ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return at_unix_ms > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(at_unix_ms);
}

std::expected<void, format::StorageError> advance(const std::filesystem::path& transcript,
                                                  std::optional<std::string_view> turn_id, int64_t at_unix_ms) {
  // A turn the overlay shows indexed already needs no lock at all: a session's writer indexes its
  // turn at the turn's start and at each stamped line, and each look under the directory's one
  // lock made the sessions of the directory wait for each other.
  std::optional<overlay::SessionOverlay> seen;
  if (overlay::check_session_file(transcript)) {
    if (auto read = overlay::read_overlay(transcript)) seen = std::move(*read);
  }
  if (turn_id && seen && seen->recency_turn_id == *turn_id) return {};
  auto updated = overlay::update_overlay(transcript, std::move(seen), [&](overlay::SessionOverlay& o) {
    if (turn_id && o.recency_turn_id == *turn_id) return false;
    if (turn_id) o.recency_turn_id = std::string(*turn_id);
    else o.recency_turn_id.reset();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (o.recency_at_unix_ms) {
      int64_t next = *o.recency_at_unix_ms == kMax ? kMax : *o.recency_at_unix_ms + 1;
      o.recency_at_unix_ms = std::max(at_unix_ms, next);
    } else {
      o.recency_at_unix_ms = at_unix_ms;
    }
    return true;
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

}  // namespace dovek_session_store::recency
