#pragma once

// The running turn as a client that attaches late is shown it: the turn's start and its events
// since, kept small by merging streamed text, keeping only the latest of each progress event and
// an encoded-size budget. Reached only under the lock of the session's subscribers.

#include <cstddef>
#include <optional>
#include <vector>

#include "dovek-app-server/subscribers/delta_join.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::subscribers::turn_log {

// Encoded notifications kept per turn before progress and then reasoning entries give way.
inline constexpr size_t kBudgetBytes = 4'194'304;
// Text of one merged entry: streamed text merges as it does in a connection's outbound buffer.
inline constexpr size_t kMergeLimitBytes = delta_join::MERGE_LIMIT_BYTES;

class TurnLog {
 public:
  // Applies a turn notification (start, event, completion, failure); ignores any other.
  void record(const dovek_protocol::v1::Notification& notification);
  // The running turn's start followed by its logged events, oldest first; nothing between turns.
  std::vector<dovek_protocol::v1::Notification> catch_up() const;

  const std::optional<dovek_protocol::v1::TurnStarted>& turn() const { return turn_; }
  const std::vector<dovek_protocol::v1::TurnEventNotification>& entries() const { return entries_; }
  // The running size estimate: merged deltas add their whole size, removals take off the
  // entry's current size, so it runs high.
  size_t bytes() const { return bytes_; }

 private:
  void clear();
  void log(const dovek_protocol::v1::TurnEventNotification& event);
  void enforce_budget();
  void remove_at(size_t index);

  std::optional<dovek_protocol::v1::TurnStarted> turn_;
  std::vector<dovek_protocol::v1::TurnEventNotification> entries_;
  size_t bytes_ = 0;
  size_t progress_ = 0;   // entries of the kinds dropped first
  size_t reasoning_ = 0;  // reasoning entries, dropped next
};

}  // namespace dovek_app_server::subscribers::turn_log
