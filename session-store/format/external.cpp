/*
 * Maps each external event, and the Record that wraps it, to JSON, and holds Record's out-of-line
 * members. Each describe lists an event's keys in the order they are written, which is also their
 * order in the array form. The Record shape adds the tag: a name or an index picks the variant
 * alternative, whose own description covers the other fields. Names and alternatives are matched
 * by position alone, so the two lists must stay in step.
 */
#include "session-store/format/external.h"

#include "formats/record_shapes.h"

namespace dovek_session_store::format::record_event {

// Stands in record_event because argument-dependent lookup on tag_t<Opened> searches the namespace
// of Opened. The first string ends up in error texts, as in `expected struct variant
// Record::NativeTurn with 1 element`.
constexpr auto describe(dovek_formats::tag_t<Opened>) {
  using namespace dovek_formats;
  using E = Opened;
  return record<E>("variant Record::Opened", req("backend", &E::backend), req("native_id", &E::native_id));
}

constexpr auto describe(dovek_formats::tag_t<Forked>) {
  using namespace dovek_formats;
  using E = Forked;
  return record<E>("variant Record::Forked", req("native_id", &E::native_id), req("source", &E::source),
                   req("target", &E::target), req("permission", &E::permission));
}

constexpr auto describe(dovek_formats::tag_t<NativeTurn>) {
  using namespace dovek_formats;
  return record<NativeTurn>("variant Record::NativeTurn", req("native_id", &NativeTurn::native_id));
}

constexpr auto describe(dovek_formats::tag_t<PermissionChanged>) {
  using namespace dovek_formats;
  return record<PermissionChanged>("variant Record::PermissionChanged", req("mode", &PermissionChanged::mode));
}

constexpr auto describe(dovek_formats::tag_t<User>) {
  using namespace dovek_formats;
  return record<User>("variant Record::User", req("text", &User::text));
}

constexpr auto describe(dovek_formats::tag_t<Text>) {
  using namespace dovek_formats;
  using E = Text;
  // Absent images read as an empty list, and an empty list is not written, so `[5,"i","t"]` comes
  // back as an object without the key.
  return record<E>("variant Record::Text", req("item_id", &E::item_id), req("text", &E::text),
                   def("linked_images", &E::linked_images, kSkipIfEmpty));
}

constexpr auto describe(dovek_formats::tag_t<ToolStarted>) {
  using namespace dovek_formats;
  using E = ToolStarted;
  return record<E>("variant Record::ToolStarted", req("item_id", &E::item_id), req("name", &E::name),
                   req("arguments", &E::arguments));
}

constexpr auto describe(dovek_formats::tag_t<ToolCompleted>) {
  using namespace dovek_formats;
  using E = ToolCompleted;
  // kSeqRequired concerns the array form: an object may leave spool out, but an array with only
  // four values after the tag fails with `invalid length 4`.
  return record<E>("variant Record::ToolCompleted", req("item_id", &E::item_id), req("name", &E::name),
                   req("output", &E::output), req("success", &E::success),
                   opt("spool", &E::spool, kWriteNull | kSeqRequired));
}

constexpr auto describe(dovek_formats::tag_t<TurnEnded>) {
  using namespace dovek_formats;
  using E = TurnEnded;
  return record<E>("variant Record::TurnEnded", req("outcome", &E::outcome),
                   opt("error", &E::error, kWriteNull | kSeqRequired));
}

}  // namespace dovek_session_store::format::record_event

namespace dovek_session_store::format {

Record::Record() = default;
Record::Record(Event e) : event(std::move(e)) {}
Record::Record(const Record&) = default;
Record::Record(Record&&) noexcept = default;
Record& Record::operator=(const Record&) = default;
Record& Record::operator=(Record&&) noexcept = default;
Record::~Record() = default;
bool operator==(const Record&, const Record&) = default;

namespace {

// Entry i names alternative i of Record::Event: 5 is text, 7 is tool_completed. A line may give
// the index in place of the name, so moving an entry changes what such lines mean.
constexpr std::string_view kEventNames[] = {"opened", "forked",       "native_turn",    "permission_changed", "user",
                                            "text",   "tool_started", "tool_completed", "turn_ended"};

}  // namespace

// The variant must hold a value; a valueless one has the index variant_npos, far outside the
// array.
std::string_view event_name(const Record& r) { return kEventNames[r.event.index()]; }

constexpr auto describe(dovek_formats::tag_t<Record>) {
  return dovek_formats::tagged<Record>("Record", "event", &Record::event, kEventNames);
}

}  // namespace dovek_session_store::format

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::Opened);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::Forked);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::NativeTurn);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::PermissionChanged);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::User);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::Text);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::ToolStarted);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::ToolCompleted);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::TurnEnded);
DOVEK_DEFINE_SHAPE_CODEC(dovek_session_store::format::Record);
