#include "session-store/format/external.h"

#include <utility>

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
