#include "session-store/compaction.h"
#include "formats/record.h"
#include "session-store/format/inline_item.h"

namespace dovek_session_store::compaction {

constexpr auto describe(dovek_formats::tag_t<CompactionToolReceipt>) {
  using namespace dovek_formats;
  using R = CompactionToolReceipt;
  return record<R>("CompactionToolReceipt", req("name", &R::name), req("arguments", &R::arguments),
                   req("outcome", &R::outcome), req("is_error", &R::is_error), opt("shell_state", &R::shell_state),
                   opt("source_command", &R::source_command), req("committed_changes", &R::committed_changes));
}

constexpr auto describe(dovek_formats::tag_t<CompactionEvidence>) {
  using namespace dovek_formats;
  using E = CompactionEvidence;
  return record<E>("CompactionEvidence", def("attachments", &E::attachments, kSkipIfEmpty),
                   req("user_messages", &E::user_messages), req("tool_receipts", &E::tool_receipts));
}

constexpr auto describe(dovek_formats::tag_t<CompactionItem>) {
  using namespace dovek_formats;
  using C = CompactionItem;
  return record<C>(
      "CompactionItem", req("trigger", &C::trigger), req("summary", &C::summary), req("handoff", &C::handoff),
      def("evidence", &C::evidence), req("original_messages", &C::original_messages),
      req("kept_recent_messages", &C::kept_recent_messages), opt("prompt_tokens_before", &C::prompt_tokens_before),
      opt("prompt_tokens_after", &C::prompt_tokens_after));
}

}  // namespace dovek_session_store::compaction

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::compaction::CompactionToolReceipt);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::compaction::CompactionEvidence);
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::compaction::CompactionItem);
