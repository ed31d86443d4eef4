/*
 * Finds the streamed text inside a turn event and appends one delta's text to another's, with
 * every check made before the append so that a refusal changes nothing.
 */
#include "dovek-app-server/subscribers/delta_join.h"

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::subscribers::delta_join {

namespace v1 = dovek_protocol::v1;

namespace {

// One body serves const and mutable events: Text takes its constness from N, and the nulls are
// typed as Text because every return of an `auto*` function must deduce the same type.
template <class N>
auto* streamed_text(N& n) {
  using Text = decltype(&n.event->assistant_text()->text);
  if (!n.event) return Text{nullptr};
  if (auto* a = n.event->assistant_text()) return &a->text;
  if (auto* r = n.event->reasoning_text()) return &r->text;
  return Text{nullptr};
}

}  // namespace

std::string* text_of(v1::TurnEventNotification& n) { return streamed_text(n); }
const std::string* text_of(const v1::TurnEventNotification& n) { return streamed_text(n); }

bool join_delta(v1::TurnEventNotification& held, const v1::TurnEventNotification& next) {
  if (!held.event || !next.event || held.event->kind.number() != next.event->kind.number()) return false;
  std::string* into = streamed_text(held);
  const std::string* text = streamed_text(next);
  if (into == nullptr || text == nullptr) return false;
  if (held.turn_id != next.turn_id || held.thread_id != next.thread_id) return false;
  // The limit counts bytes and is inclusive: 262,140 held plus 4 joins, one more starts a new
  // entry.
  if (into->size() + text->size() > MERGE_LIMIT_BYTES) return false;
  into->append(*text);
  return true;
}

}  // namespace dovek_app_server::subscribers::delta_join
