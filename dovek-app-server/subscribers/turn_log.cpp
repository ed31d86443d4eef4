#include "dovek-app-server/subscribers/turn_log.h"

#include <algorithm>

#include "formats/protobuf.h"

namespace dovek_app_server::subscribers::turn_log {

namespace v1 = dovek_protocol::v1;

namespace {

uint32_t kind_of(const v1::TurnEventNotification& n) { return n.event ? n.event->kind.number() : 0; }

bool is_progress(uint32_t kind) {
  return kind == v1::TurnEvent::kToolCallChunk || kind == v1::TurnEvent::kUserShellProgress ||
         kind == v1::TurnEvent::kToolInputProgress;
}

// Whether `logged` is the entry that `incoming` takes the place of.
bool replaces(const v1::TurnEventNotification& logged, const v1::TurnEventNotification& incoming) {
  const uint32_t kind = kind_of(incoming);
  if (kind_of(logged) != kind) return false;
  if (kind == v1::TurnEvent::kToolCallChunk) {
    return logged.event->tool_call_chunk()->call_id == incoming.event->tool_call_chunk()->call_id;
  }
  return kind == v1::TurnEvent::kUserShellProgress || kind == v1::TurnEvent::kToolInputProgress;
}

size_t size_of(const v1::TurnEventNotification& n) { return dovek_formats::protobuf::encoded_size(n); }

}  // namespace

void TurnLog::clear() {
  entries_.clear();
  bytes_ = 0;
  progress_ = 0;
  reasoning_ = 0;
}

void TurnLog::record(const v1::Notification& notification) {
  if (notification.turn_completed() != nullptr || notification.turn_failed() != nullptr) {
    turn_.reset();
    clear();
  } else if (const auto* started = notification.turn_started()) {
    turn_ = *started;
    clear();
  } else if (const auto* event = notification.turn_event_notification()) {
    if (turn_ && event->turn_id == turn_->turn_id && kind_of(*event) != 0) log(*event);
  }
}

void TurnLog::log(const v1::TurnEventNotification& event) {
  const size_t size = size_of(event);
  const uint32_t kind = kind_of(event);
  if (!entries_.empty() && delta_join::join_delta(entries_.back(), event)) {
    bytes_ += size;
    enforce_budget();
    return;
  }
  if (is_progress(kind)) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return replaces(e, event); });
    if (it != entries_.end()) {
      bytes_ -= std::min(bytes_, size_of(*it));
      bytes_ += size;
      *it = event;
      enforce_budget();
      return;
    }
  }
  bytes_ += size;
  entries_.push_back(event);
  if (is_progress(kind)) ++progress_;
  if (kind == v1::TurnEvent::kReasoningText) ++reasoning_;
  enforce_budget();
}

void TurnLog::remove_at(size_t index) {
  const uint32_t kind = kind_of(entries_[index]);
  bytes_ -= std::min(bytes_, size_of(entries_[index]));
  if (is_progress(kind)) --progress_;
  if (kind == v1::TurnEvent::kReasoningText) --reasoning_;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TurnLog::enforce_budget() {
  while (bytes_ > kBudgetBytes) {
    auto pick = [&](auto pred) {
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return pred(kind_of(e)); });
      remove_at(static_cast<size_t>(it - entries_.begin()));
    };
    if (progress_ > 0) {
      pick(is_progress);
    } else if (reasoning_ > 0) {
      pick([](uint32_t k) { return k == v1::TurnEvent::kReasoningText; });
    } else {
      return;  // assistant text, tool starts and ends are never dropped
    }
  }
}

std::vector<v1::Notification> TurnLog::catch_up() const {
  std::vector<v1::Notification> out;
  if (!turn_) return out;
  out.reserve(entries_.size() + 1);
  out.emplace_back().set_turn_started() = *turn_;
  for (const auto& e : entries_) out.emplace_back().set_turn_event_notification() = e;
  return out;
}

}  // namespace dovek_app_server::subscribers::turn_log
