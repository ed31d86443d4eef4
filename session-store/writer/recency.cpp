/*
 * Passes the time of a stamped commit to the recency index; a failure is only logged, as the
 * caller gets no result.
 */
#include "session-store/recency.h"
#include "log/log.h"
#include "session-store/writer.h"

namespace dovek_session_store::writer {

void SessionWriter::index_committed_recency(bool stamped, int64_t at_unix_ms) {
  if (!stamped) return;
  std::optional<std::string_view> turn;
  // The turn in turn_recency_ wins over turn_id_; with neither set, advance gets no turn.
  if (turn_recency_) turn = turn_recency_->first;
  else if (turn_id_) turn = *turn_id_;
  if (auto r = recency::advance(path_, turn, at_unix_ms); !r) {
    dovek_log::warn("dovek_session_store::writer::recency", "could not index committed turn recency",
                    {{"error", r.error().message()}});
  }
}

}  // namespace dovek_session_store::writer
