/*
 * Maps the usage snapshot, model switch and stream failure structs to their JSON form. Each
 * describe() lists the keys, the members behind them and how an unset value is written; the macros
 * at the end build the codecs from these tables.
 */
#include "session-store/format/usage.h"
#include "formats/record.h"
#include "session-store/format/inline_item.h"

namespace dovek_session_store::format {

// The order here is the order of the keys written and of the places in the array form. Revision is
// tenth, so [null,null,null,null,1,2,3,4,null,5,null] reads as revision 5. Moving or inserting an
// entry changes what existing arrays mean.
constexpr auto describe(dovek_formats::tag_t<SessionUsage>) {
  using namespace dovek_formats;
  using U = SessionUsage;
  // With kWriteNull an unset value is written as null; without it the key is left out.
  // kSeqRequired makes the array form hold a place even for an optional value.
  return record<U>("SessionUsage", opt("context_tokens", &U::context_tokens, kWriteNull | kSeqRequired),
                   opt("last_prompt_tokens", &U::last_prompt_tokens, kSeqRequired),
                   opt("last_effective_speed", &U::last_effective_speed, kSeqRequired),
                   opt("estimated_input_tokens", &U::estimated_input_tokens, kSeqRequired),
                   req("input_tokens", &U::input_tokens), req("output_tokens", &U::output_tokens),
                   req("cache_read_tokens", &U::cache_read_tokens), req("cache_write_tokens", &U::cache_write_tokens),
                   opt("cost_micros", &U::cost_micros, kWriteNull | kSeqRequired), req("revision", &U::revision),
                   opt("auto_compact_threshold", &U::auto_compact_threshold, kWriteNull | kSeqRequired));
}

constexpr auto describe(dovek_formats::tag_t<ModelChangedItem>) {
  return dovek_formats::record<ModelChangedItem>("ModelChangedItem",
                                                 dovek_formats::req("model", &ModelChangedItem::model));
}

constexpr auto describe(dovek_formats::tag_t<StreamFailureItem>) {
  using namespace dovek_formats;
  using S = StreamFailureItem;
  // UsizeCodec makes a bad count report "expected usize", where the plain integers report
  // "expected u64".
  return record<S>(
      "StreamFailureItem", opt("turn_id", &S::turn_id, kWriteNull), req("code", &S::code),
      req("elapsed_ms", &S::elapsed_ms), req("idle_ms", &S::idle_ms), req("argument_fragments", &S::argument_fragments),
      req<UsizeCodec>("pending_calls", &S::pending_calls), req<UsizeCodec>("pending_bytes", &S::pending_bytes));
}

}  // namespace dovek_session_store::format

// These stand outside the namespace, hence the full names, and after the describe() functions they
// rely on.
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::SessionUsage);
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::format::ModelChangedItem);
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::format::StreamFailureItem);
