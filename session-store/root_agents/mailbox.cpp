/*
 * Binds the mailbox and transcript structs to their JSON form: each describe overload lists a
 * struct's members, and the macros at the end define the codecs that the header declares. The
 * listed order is the order in which members are written and the order in which the array form is
 * read, so moving an entry changes the stored bytes and the meaning of arrays. Objects are read by
 * name, in any order.
 */
#include "session-store/root_agents/mailbox.h"
#include "formats/record.h"
#include "session-store/format/inline_item.h"

namespace dovek_session_store::root_agents::mailbox {

constexpr auto describe(dovek_formats::tag_t<RootMessageEnvelope>) {
  using namespace dovek_formats;
  using E = RootMessageEnvelope;
  // `reply_to` alone is optional here: without a value it is still written, as null, so a written
  // object keeps its eleven members.
  return record<E>("RootMessageEnvelope", req("version", &E::version), req("id", &E::id), req("sequence", &E::sequence),
                   req("chain_id", &E::chain_id), req("hop", &E::hop), req("sender_session_id", &E::sender_session_id),
                   req("recipient_session_id", &E::recipient_session_id), req("kind", &E::kind),
                   opt("reply_to", &E::reply_to, kWriteNull | kSeqRequired), req("created_at", &E::created_at),
                   req("body", &E::body));
}

constexpr auto describe(dovek_formats::tag_t<RootMessageCompletion>) {
  using namespace dovek_formats;
  using C = RootMessageCompletion;
  return record<C>("RootMessageCompletion", req("version", &C::version), req("envelope", &C::envelope),
                   req("outcome", &C::outcome), req("completed_at", &C::completed_at));
}

constexpr auto describe(dovek_formats::tag_t<SequenceState>) {
  return dovek_formats::record<SequenceState>("SequenceState",
                                              dovek_formats::req("last_sequence", &SequenceState::last_sequence));
}

constexpr auto describe(dovek_formats::tag_t<RootMessageTurn>) {
  using namespace dovek_formats;
  using T = RootMessageTurn;
  return record<T>("RootMessageTurn", req("delivery_id", &T::delivery_id),
                   req("sender_session_id", &T::sender_session_id), req("kind", &T::kind),
                   opt("reply_to", &T::reply_to, kWriteNull | kSeqRequired), req("chain_id", &T::chain_id),
                   req("hop", &T::hop), req("body", &T::body));
}

constexpr auto describe(dovek_formats::tag_t<AgentMessageTurnItem>) {
  return dovek_formats::record<AgentMessageTurnItem>("AgentMessageTurnItem",
                                                     dovek_formats::req("message", &AgentMessageTurnItem::message));
}

}  // namespace dovek_session_store::root_agents::mailbox

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::root_agents::mailbox::RootMessageEnvelope);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::root_agents::mailbox::RootMessageCompletion);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::root_agents::mailbox::SequenceState);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::root_agents::mailbox::RootMessageTurn);
// The inline item codec takes only the object form, while the record codecs above also read an
// array of the fields in order.
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::root_agents::mailbox::AgentMessageTurnItem);
