#pragma once

// The running turn as a client that attaches late is shown it: the turn's start and its events
// since, kept small by merging streamed text, keeping only the latest of each progress event and
// an encoded-size budget. Reached only under the lock of the session's subscribers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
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
  // The logged events, oldest first (a copy).
  std::vector<dovek_protocol::v1::TurnEventNotification> entries() const;
  // The running size estimate: merged deltas add their whole size, removals take off the
  // entry's current size, so it runs high.
  size_t bytes() const { return bytes_; }

 private:
  void clear();
  void log(const dovek_protocol::v1::TurnEventNotification& event);
  // The encoded size of `event`: a text delta's depends on the lengths of its ids and text alone,
  // so it is kept by its text's length for the stream in hand and reused by the deltas after it.
  size_t size_of_event(const dovek_protocol::v1::TurnEventNotification& event);
  void enforce_budget();
  // The logged progress entry that `event` takes the place of, by its number.
  std::optional<uint64_t>* slot_of(const dovek_protocol::v1::TurnEventNotification& event);
  size_t position_of(uint64_t number) const;
  void remove_oldest(std::deque<uint64_t>& numbers);
  // Drops the gaps at the end, and all of them once they outnumber the entries.
  void close_gaps();

  std::optional<dovek_protocol::v1::TurnStarted> turn_;
  // The logged events, oldest first. A removed entry leaves a gap (an entry without an event)
  // where it was, so that a removal moves none of the others; the last one is never a gap.
  std::vector<dovek_protocol::v1::TurnEventNotification> entries_;
  size_t gaps_ = 0;
  // Each entry's number, in the order of `entries_`: numbers only grow, so an entry is found by
  // a binary search however many were removed before it.
  std::vector<uint64_t> numbers_;
  uint64_t next_number_ = 0;
  size_t bytes_ = 0;
  // The numbers of the entries dropped first (progress) and next (reasoning), oldest first.
  std::deque<uint64_t> progress_;
  std::deque<uint64_t> reasoning_;
  // Where the progress entry of each call's chunks, of the user's shell and of tool input is.
  std::map<std::string, std::optional<uint64_t>, std::less<>> chunks_;
  std::optional<uint64_t> shell_;
  std::optional<uint64_t> input_;
  // The sizes of text deltas by their text's length (0 where not known), for the stream kind and
  // id lengths of the deltas last sized.
  struct DeltaShape {
    uint32_t kind = 0;
    size_t thread_id = 0;
    size_t turn_id = 0;
    friend bool operator==(const DeltaShape&, const DeltaShape&) = default;
  };
  DeltaShape delta_shape_;
  std::array<uint32_t, 64> delta_sizes_{};
};

}  // namespace dovek_app_server::subscribers::turn_log
