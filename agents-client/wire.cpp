#include "agents-client/wire.h"

#include "formats/record.h"

namespace dovek_agents_client::wire {

using namespace dovek_formats;

constexpr auto describe(tag_t<CreateRunResponse>) {
  using T = CreateRunResponse;
  return record<T>("CreateRunResponse", req("session_id", &T::session_id), req("sandbox_id", &T::sandbox_id));
}

constexpr auto describe(tag_t<InputReceipt>) {
  using T = InputReceipt;
  return record<T>("InputReceipt", req("organization_id", &T::organization_id), req("file_id", &T::file_id),
                   req("sha256", &T::sha256), req("size", &T::size), req("expires_at", &T::expires_at));
}

constexpr auto describe(tag_t<SourceResult>) {
  using T = SourceResult;
  return record<T>("SourceResult", req("name", &T::name), req("base_commit", &T::base_commit),
                   req("base_tree", &T::base_tree), req("patch_base64", &T::patch_base64));
}

constexpr auto describe(tag_t<RunRecord>) {
  using T = RunRecord;
  return record<T>("RunRecord", req("status", &T::status), opt("worker_reply", &T::worker_reply),
                   opt("error", &T::error), opt("sandbox_id", &T::sandbox_id),
                   def("source_results", &T::source_results));
}

constexpr auto describe(tag_t<ContentBlock::Text>) {
  return record<ContentBlock::Text>("variant ContentBlock::Text", req("text", &ContentBlock::Text::text));
}

constexpr auto describe(tag_t<EventError>) {
  return record<EventError>("EventError", def("type", &EventError::type), def("message", &EventError::message));
}

constexpr auto describe(tag_t<Event::AgentMessage>) {
  return record<Event::AgentMessage>("variant Event::AgentMessage", def("content", &Event::AgentMessage::content));
}
constexpr auto describe(tag_t<Event::AgentToolUse>) {
  return record<Event::AgentToolUse>("variant Event::AgentToolUse", def("tool", &Event::AgentToolUse::tool));
}
constexpr auto describe(tag_t<Event::SessionStatusIdle>) {
  return record<Event::SessionStatusIdle>("variant Event::SessionStatusIdle",
                                          opt("stop_reason", &Event::SessionStatusIdle::stop_reason));
}
constexpr auto describe(tag_t<Event::SessionStatusTerminated>) {
  return record<Event::SessionStatusTerminated>("variant Event::SessionStatusTerminated",
                                                req("error", &Event::SessionStatusTerminated::error));
}
constexpr auto describe(tag_t<Event::SessionError>) {
  return record<Event::SessionError>("variant Event::SessionError", req("error", &Event::SessionError::error));
}

constexpr auto describe(tag_t<EventList>) {
  return record<EventList>("EventList", def("data", &EventList::data), def("has_more", &EventList::has_more));
}

constexpr auto describe(tag_t<ManagedConnection>) {
  using T = ManagedConnection;
  return record<T>("ManagedConnection", req("id", &T::id), req("display_name", &T::display_name),
                   req("connected", &T::connected));
}

constexpr auto describe(tag_t<ManagedConnectionList>) {
  return record<ManagedConnectionList>("ManagedConnectionList", req("data", &ManagedConnectionList::data));
}

namespace {

constexpr std::string_view kBlockTypes[] = {"text"};
constexpr std::string_view kStopTypes[] = {"end_turn", "max_tokens", "interrupted", "error"};
constexpr std::string_view kEventTypes[] = {
    "agent.message", "agent.tool_use", "session.status_running", "session.status_idle", "session.status_terminated",
    "session.error"};

// Errors inside a union's payload, which is read after the whole object, are placed after it.
template <class F>
void placed_after(In in, F&& read) {
  try {
    read();
  } catch (ReadFailure& f) {
    in.place_after(f.error);
    throw;
  }
}

template <class V>
void read_variant(In payload, auto& value) {
  read_record(payload, value.template emplace<V>());
}

}  // namespace

std::expected<std::vector<ManagedConnection>, ReadError> read_managed_connections(
    std::string_view body, const std::function<void(const ReadError&)>& skipped) {
  auto list = from_json<ManagedConnectionList>(body);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<ManagedConnection> out;
  for (const json::Value& v : list->data) {
    auto c = from_value<ManagedConnection>(v);
    if (c) out.push_back(std::move(*c));
    else if (skipped) skipped(c.error());
  }
  return out;
}

}  // namespace dovek_agents_client::wire

DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::CreateRunResponse);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::InputReceipt);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::SourceResult);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::RunRecord);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::EventError);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::EventList);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::ManagedConnection);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::ManagedConnectionList);

// The three unions are tagged inside their own objects with a catch-all for unknown tags, which
// the record descriptions cannot express yet; their codecs are written out here.
namespace dovek_formats {

using namespace dovek_agents_client::wire;

void Codec<ContentBlock>::write(Writer& w, const ContentBlock& v) {
  w.begin_object();
  w.key("type");
  if (const auto* t = std::get_if<ContentBlock::Text>(&v.value)) {
    w.string("text");
    write_record_fields(w, *t);
  } else {
    w.string(std::get<ContentBlock::Other>(v.value).type);
  }
  w.end_object();
}

void Codec<ContentBlock>::read(In in, ContentBlock& out) {
  InternalTag tag = read_internal_tag(in, "type", kBlockTypes, "ContentBlock", true);
  placed_after(in, [&] {
    if (tag.variant == 0) read_variant<ContentBlock::Text>(tag.payload, out.value);
    else out.value.emplace<ContentBlock::Other>(ContentBlock::Other{tag.tag});
  });
}

void Codec<StopReason>::write(Writer& w, const StopReason& v) {
  w.begin_object();
  w.key("type");
  w.string(v.kind == StopReason::Kind::Other ? std::string_view(v.type) : kStopTypes[static_cast<size_t>(v.kind)]);
  w.end_object();
}

void Codec<StopReason>::read(In in, StopReason& out) {
  InternalTag tag = read_internal_tag(in, "type", kStopTypes, "StopReason", true);
  out.kind = static_cast<StopReason::Kind>(tag.variant);
  out.type = std::move(tag.tag);
}

void Codec<Event>::write(Writer& w, const Event& v) {
  w.begin_object();
  w.key("type");
  if (const auto* o = std::get_if<Event::Other>(&v.value)) {
    w.string(o->type);
  } else {
    w.string(kEventTypes[v.value.index()]);
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (DescribedRecord<E>) write_record_fields(w, e);
        },
        v.value);
  }
  w.end_object();
}

void Codec<Event>::read(In in, Event& out) {
  InternalTag tag = read_internal_tag(in, "type", kEventTypes, "Event", true);
  placed_after(in, [&] {
    switch (tag.variant) {
      case 0:
        return read_variant<Event::AgentMessage>(tag.payload, out.value);
      case 1:
        return read_variant<Event::AgentToolUse>(tag.payload, out.value);
      case 2:
        out.value.emplace<Event::SessionStatusRunning>();
        return;
      case 3:
        return read_variant<Event::SessionStatusIdle>(tag.payload, out.value);
      case 4:
        return read_variant<Event::SessionStatusTerminated>(tag.payload, out.value);
      case 5:
        return read_variant<Event::SessionError>(tag.payload, out.value);
      default:
        out.value.emplace<Event::Other>(Event::Other{tag.tag});
    }
  });
}

}  // namespace dovek_formats
