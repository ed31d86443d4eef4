/*
 * Maps the activity structs to JSON by listing their fields in written order; the codec macros at
 * the end, outside the namespace, build the codecs declared in the header from these lists. The
 * first two structs get the plain record codec, which also reads positional arrays. The two with a
 * kVariant get the inline item codec, which takes objects only.
 */
#include "session-store/format/activity.h"
#include "formats/record.h"
#include "session-store/format/inline_item.h"

namespace dovek_session_store::format {

constexpr auto describe(dovek_formats::tag_t<UserShellExecution>) {
  using namespace dovek_formats;
  using U = UserShellExecution;
  // The order is also the positional order of the array form, so `["c","o","timed_out"]` changes
  // meaning if a field moves. exit_code can be left off there because it is optional and last.
  return record<U>("UserShellExecution", req("command", &U::command), req("output", &U::output),
                   req("status", &U::status), opt("exit_code", &U::exit_code));
}

constexpr auto describe(dovek_formats::tag_t<CredentialFill>) {
  using namespace dovek_formats;
  using C = CredentialFill;
  return record<C>("CredentialFill", req("source_call_id", &C::source_call_id), req("origin", &C::origin),
                   req("status", &C::status), req("filled_fields", &C::filled_fields));
}

constexpr auto describe(dovek_formats::tag_t<AutomationTurnItem>) {
  using namespace dovek_formats;
  return record<AutomationTurnItem>("AutomationTurnItem", req("automation_id", &AutomationTurnItem::automation_id),
                                    req("text", &AutomationTurnItem::text));
}

constexpr auto describe(dovek_formats::tag_t<TaskNotificationItem>) {
  using namespace dovek_formats;
  using T = TaskNotificationItem;
  return record<T>("TaskNotificationItem", req("task_id", &T::task_id), req("task", &T::task), req("text", &T::text));
}

}  // namespace dovek_session_store::format

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::UserShellExecution);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::CredentialFill);
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::format::AutomationTurnItem);
DOVEK_DEFINE_INLINE_ITEM_CODEC(dovek_session_store::format::TaskNotificationItem);
