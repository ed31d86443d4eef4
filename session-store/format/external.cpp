#include "session-store/format/external.h"

#include <utility>
#include "formats/record.h"

namespace dovek_session_store::format::record_event {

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

namespace {

constexpr std::string_view kEventNames[] = {"opened", "forked",       "native_turn",    "permission_changed", "user",
                                            "text",   "tool_started", "tool_completed", "turn_ended"};

template <size_t... I>
void read_event(size_t index, dovek_formats::In payload, Record::Event& out, std::index_sequence<I...>) {
  (void)((index == I ? (out.emplace<I>(), dovek_formats::read_record(payload, std::get<I>(out)), true) : false) || ...);
}

}  // namespace

std::string_view event_name(const Record& r) { return kEventNames[r.event.index()]; }

}  // namespace dovek_session_store::format

namespace dovek_formats {

using dovek_session_store::format::Record;

void Codec<Record>::write(Writer& w, const Record& r) {
  w.begin_object();
  w.key("event");
  w.string(dovek_session_store::format::event_name(r));
  std::visit([&](const auto& e) { write_record_fields(w, e); }, r.event);
  w.end_object();
}

void Codec<Record>::read(In in, Record& out) {
  using dovek_session_store::format::kEventNames;
  InternalTag tag = read_internal_tag(in, "event", kEventNames, "Record");
  dovek_session_store::format::read_event(tag.variant, tag.payload, out.event,
                                          std::make_index_sequence<std::variant_size_v<Record::Event>>{});
}

}  // namespace dovek_formats

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::Opened);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::Forked);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::NativeTurn);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::PermissionChanged);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::User);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::Text);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::ToolStarted);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::ToolCompleted);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::record_event::TurnEnded);
