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

std::expected<void, format::StorageError> advance(const std::filesystem::path& transcript,
                                                  std::optional<std::string_view> turn_id, uint64_t at_unix_ms) {
  // When the overlay as it stands shows a write is due, its file is made before the lock.
  overlay::PreparedOverlayWrite prepared;
  if (auto seen = overlay::read_overlay(transcript); !seen || !turn_id || seen->recency_turn_id != *turn_id)
    prepared = overlay::prepare_overlay_write(transcript);
  auto lock = overlay::metadata_lock(transcript);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto r = overlay::check_session_file(transcript); !r) return r;
  auto o = overlay::read_overlay(transcript);
  if (!o) return std::unexpected(std::move(o.error()));
  if (turn_id && o->recency_turn_id == *turn_id) return {};
  if (turn_id) o->recency_turn_id = std::string(*turn_id);
  else o->recency_turn_id.reset();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t at = at_unix_ms > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(at_unix_ms);
  if (o->recency_at_unix_ms) {
    int64_t next = *o->recency_at_unix_ms == kMax ? kMax : *o->recency_at_unix_ms + 1;
    o->recency_at_unix_ms = std::max(at, next);
  } else {
    o->recency_at_unix_ms = at;
  }
  return overlay::write_overlay(transcript, *o, std::move(prepared));
}

}  // namespace dovek_session_store::recency
