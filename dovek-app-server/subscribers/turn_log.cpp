/*
 * Keeps a replayable log of the running turn. Each accepted event is merged into the last entry,
 * put in the place of an earlier progress entry, or appended under a fresh number; the size budget
 * is enforced after each of these. Slots and queues hold numbers rather than positions, so they
 * stay right when entries move, but a removal has to update the slot, the queue and the gap count
 * together.
 */
#include "dovek-app-server/subscribers/turn_log.h"

#include <algorithm>

#include "formats/protobuf.h"

namespace dovek_app_server::subscribers::turn_log {

namespace v1 = dovek_protocol::v1;

namespace {

uint32_t kind_of(const v1::TurnEventNotification& n) { return n.event ? n.event->kind.number() : 0; }

size_t size_of(const v1::TurnEventNotification& n) { return dovek_formats::protobuf::encoded_size(n); }

}  // namespace

// `next_number_` runs on across turns, and the known delta sizes stay too, since they depend on
// lengths and kind alone.
void TurnLog::clear() {
  entries_.clear();
  gaps_ = 0;
  numbers_.clear();
  bytes_ = 0;
  progress_.clear();
  reasoning_.clear();
  chunks_.clear();
  shell_.reset();
  input_.reset();
}

void TurnLog::record(const v1::Notification& notification) {
  switch (notification.event.number()) {
    case v1::Notification::kTurnCompleted:
    case v1::Notification::kTurnFailed:
      // The ending's turn id is not compared: any completion or failure empties the log.
      turn_.reset();
      clear();
      break;
    case v1::Notification::kTurnStarted:
      turn_ = *notification.turn_started();
      clear();
      break;
    case v1::Notification::kTurnEventNotification: {
      const auto* event = notification.turn_event_notification();
      if (turn_ && event->turn_id == turn_->turn_id && kind_of(*event) != 0) log(*event);
      break;
    }
    default:
      break;
  }
}

size_t TurnLog::size_of_event(const v1::TurnEventNotification& event) {
  const std::string* text = delta_join::text_of(event);
  // Only texts of 0 to 63 bytes have a place in the table: "tok " uses index 4, while a 64-byte
  // text is encoded anew each time.
  if (text == nullptr || text->size() >= delta_sizes_.size()) return size_of(event);
  const DeltaShape shape{.kind = kind_of(event), .thread_id = event.thread_id.size(), .turn_id = event.turn_id.size()};
  if (shape != delta_shape_) {
    delta_shape_ = shape;
    delta_sizes_.fill(0);
  }
  auto& size = delta_sizes_[text->size()];
  if (size == 0) size = static_cast<uint32_t>(size_of(event));
  return size;
}

std::optional<uint64_t>* TurnLog::slot_of(const v1::TurnEventNotification& event) {
  switch (kind_of(event)) {
    case v1::TurnEvent::kToolCallChunk:
      // Creates an empty slot for a call not seen before; `log` fills it when it appends the
      // entry.
      return &chunks_[event.event->tool_call_chunk()->call_id];
    case v1::TurnEvent::kUserShellProgress:
      return &shell_;
    case v1::TurnEvent::kToolInputProgress:
      return &input_;
    default:
      return nullptr;
  }
}

size_t TurnLog::position_of(uint64_t number) const {
  return static_cast<size_t>(std::lower_bound(numbers_.begin(), numbers_.end(), number) - numbers_.begin());
}

void TurnLog::log(const v1::TurnEventNotification& event) {
  const size_t size = size_of_event(event);
  const uint32_t kind = kind_of(event);
  // The last entry is never a gap, so it can be joined to directly.
  if (!entries_.empty() && delta_join::join_delta(entries_.back(), event)) {
    bytes_ += size;
    enforce_budget();
    return;
  }
  std::optional<uint64_t>* slot = slot_of(event);
  // A filled slot always names a live entry, so the search finds exactly that number. The event
  // keeps its old place in the order, and its number stays queued once.
  if (slot != nullptr && *slot) {
    auto& logged = entries_[position_of(**slot)];
    bytes_ -= std::min(bytes_, size_of(logged));
    bytes_ += size;
    logged = event;
    enforce_budget();
    return;
  }
  const uint64_t number = next_number_++;
  bytes_ += size;
  entries_.push_back(event);
  numbers_.push_back(number);
  if (slot != nullptr) {
    *slot = number;
    progress_.push_back(number);
  }
  if (kind == v1::TurnEvent::kReasoningText) reasoning_.push_back(number);
  enforce_budget();
}

void TurnLog::remove_oldest(std::deque<uint64_t>& numbers) {
  const size_t at = position_of(numbers.front());
  numbers.pop_front();
  const auto& e = entries_[at];
  // The slot must be emptied with its entry; otherwise the next progress event would search for a
  // number that may be gone and overwrite another entry.
  if (kind_of(e) == v1::TurnEvent::kToolCallChunk) {
    chunks_.erase(e.event->tool_call_chunk()->call_id);
  } else if (std::optional<uint64_t>* slot = slot_of(e)) {
    slot->reset();
  }
  // Measured before the entry is blanked; the min keeps the unsigned total from wrapping below
  // zero.
  bytes_ -= std::min(bytes_, size_of(e));
  entries_[at] = {};
  ++gaps_;
  close_gaps();
}

void TurnLog::close_gaps() {
  while (!entries_.empty() && !entries_.back().event) {
    entries_.pop_back();
    numbers_.pop_back();
    --gaps_;
  }
  // Of 10 entries, 5 gaps are left alone and a sixth compacts them to 4.
  if (gaps_ <= entries_.size() / 2) return;
  // More gaps than entries: each was a removal since the last time, so this costs each its share.
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].event) continue;
    if (kept != i) {
      entries_[kept] = std::move(entries_[i]);
      numbers_[kept] = numbers_[i];
    }
    ++kept;
  }
  entries_.resize(kept);
  numbers_.resize(kept);
  gaps_ = 0;
}

void TurnLog::enforce_budget() {
  // Every pass shortens one queue, so the loop ends. The entry just logged can itself go, as when
  // a single chunk exceeds the budget.
  while (bytes_ > kBudgetBytes) {
    if (!progress_.empty()) {
      remove_oldest(progress_);
    } else if (!reasoning_.empty()) {
      remove_oldest(reasoning_);
    } else {
      return;  // assistant text, tool starts and ends are never dropped
    }
  }
}

std::vector<v1::Notification> TurnLog::catch_up() const {
  std::vector<v1::Notification> out;
  if (!turn_) return out;
  // Gaps are not replayed: 5 entries with 2 gaps give 3 events plus the start.
  out.reserve(entries_.size() - gaps_ + 1);
  out.emplace_back().set_turn_started() = *turn_;
  for (const auto& e : entries_)
    if (e.event) out.emplace_back().set_turn_event_notification() = e;
  return out;
}

std::vector<v1::TurnEventNotification> TurnLog::entries() const {
  std::vector<v1::TurnEventNotification> out;
  out.reserve(entries_.size() - gaps_);
  for (const auto& e : entries_)
    if (e.event) out.push_back(e);
  return out;
}

}  // namespace dovek_app_server::subscribers::turn_log
