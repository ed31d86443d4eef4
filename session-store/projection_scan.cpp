/*
 * Reads the data of a transcript record once its kind is known, keeping only the reduced fields of
 * user, assistant and tool-result records. The describe overloads list those fields for the codec,
 * and read_projection_data picks the form that matches the kind and stores it in the variant.
 */
#include "session-store/projection_scan.h"
#include "formats/record.h"

namespace dovek_session_store::projection_scan {

// The unnamed tag only selects the overload for its type. A member added to the struct needs an
// entry here too.
constexpr auto describe(dovek_formats::tag_t<ValidatedProjection::User>) {
  using namespace dovek_formats;
  using U = ValidatedProjection::User;
  return record<U>("ValidatedProjection::User", req("text", &U::text), def("images", &U::images),
                   def("skill_contexts", &U::skill_contexts), def("skill_mentions", &U::skill_mentions));
}

constexpr auto describe(dovek_formats::tag_t<ValidatedProjection::Assistant>) {
  using namespace dovek_formats;
  using A = ValidatedProjection::Assistant;
  return record<A>("ValidatedProjection::Assistant", req("text", &A::text), def("stopped_early", &A::stopped_early),
                   def("tool_calls", &A::tool_calls), def("reasoning", &A::reasoning));
}

constexpr auto describe(dovek_formats::tag_t<ValidatedProjection::ToolResult>) {
  using namespace dovek_formats;
  using T = ValidatedProjection::ToolResult;
  return record<T>("ValidatedProjection::ToolResult", req("call_id", &T::call_id), def("is_error", &T::is_error));
}

}  // namespace dovek_session_store::projection_scan

namespace dovek_session_store::projection_scan {

namespace {

template <class T>
void read_reduced(dovek_formats::In data, ValidatedProjection& out) {
  // Each instantiation builds its own text once, for example "struct variant
  // ValidatedProjection::User".
  static const std::string expecting = "struct variant ValidatedProjection::" + std::string(T::kVariant);
  // Filled as a local, so out.data changes only after read_record has returned.
  T v;
  dovek_formats::read_record(data, v, dovek_formats::RecordReadOptions{expecting, false});
  out.data = std::move(v);
}

}  // namespace

void read_projection_data(dovek_formats::In data, ValidatedProjection& out) {
  // The caller must have set out.kind already; it alone decides how the data is read.
  switch (out.kind) {
    case ValidatedProjection::Kind::User:
      read_reduced<ValidatedProjection::User>(data, out);
      break;
    case ValidatedProjection::Kind::Assistant:
      read_reduced<ValidatedProjection::Assistant>(data, out);
      break;
    case ValidatedProjection::Kind::ToolResult:
      read_reduced<ValidatedProjection::ToolResult>(data, out);
      break;
    // Takes the other sixteen kinds, and would silently take a newly added one as well.
    default:
      // Clears whatever the variant held, so data from an earlier record cannot remain beside a
      // new kind.
      out.data = std::monostate{};
      break;
  }
}

}  // namespace dovek_session_store::projection_scan

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::projection_scan::ValidatedProjection::User);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::projection_scan::ValidatedProjection::Assistant);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::projection_scan::ValidatedProjection::ToolResult);
