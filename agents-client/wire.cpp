/*
 * Ties the C++ types of the wire format to their JSON form. Each `describe` overload returns a
 * constant description, picked by its tag type: a record lists its fields with `req`, `opt` or
 * `def`, a union lists the values of its "type" key. The codec macros at the end turn these
 * descriptions into the readers and writers the client uses. `read_managed_connections` builds on
 * them to read a listing entry by entry, so one bad entry does not cost the rest.
 */
#include "agents-client/wire.h"

#include "formats/record_shapes.h"

namespace dovek_agents_client::wire {

using namespace dovek_formats;

constexpr auto describe(tag_t<RunSource>) {
  using T = RunSource;
  // The two optional commits carry `kWriteNull`, so an absent one is written as null; a plain
  // `opt`, as in `RunRepo`, carries no such flag.
  return record<T>("RunSource", req("name", &T::name), req("file_id", &T::file_id), req("sha256", &T::sha256),
                   req("size", &T::size), req("commit", &T::commit), req("tree", &T::tree),
                   opt("base_commit", &T::base_commit, kWriteNull),
                   opt("original_head", &T::original_head, kWriteNull));
}

constexpr auto describe(tag_t<RunRepo>) {
  using T = RunRepo;
  return record<T>("RunRepo", req("url", &T::url), opt("branch", &T::branch), opt("checkout_sha", &T::checkout_sha),
                   opt("path", &T::path));
}

constexpr auto describe(tag_t<CreateRunRequest>) {
  using T = CreateRunRequest;
  // The two lists differ when empty: `sources` is left out of the request, while `repos` has no
  // skip flag and is written as an empty list.
  return record<T>("CreateRunRequest", opt("org_id", &T::org_id), opt("run_id", &T::run_id),
                   def("sources", &T::sources, kSkipIfEmpty), req("builtin", &T::builtin), def("repos", &T::repos),
                   opt("request", &T::request));
}

constexpr auto describe(tag_t<RunInputUpload>) {
  using T = RunInputUpload;
  // `org_id` may be absent here, unlike in `RunInputRelease`, where it is required.
  return record<T>("RunInputUpload", opt("org_id", &T::org_id, kWriteNull), req("run_id", &T::run_id),
                   req("sha256", &T::sha256), req("content_base64", &T::content_base64));
}

constexpr auto describe(tag_t<RunInputRelease>) {
  using T = RunInputRelease;
  return record<T>("RunInputRelease", req("org_id", &T::org_id), req("run_id", &T::run_id));
}

constexpr auto describe(tag_t<InterruptEvent>) {
  return record<InterruptEvent>("InterruptEvent", req("type", &InterruptEvent::type));
}
constexpr auto describe(tag_t<InterruptRequest>) {
  return record<InterruptRequest>("InterruptRequest", req("events", &InterruptRequest::events));
}

constexpr auto describe(tag_t<CreateRunResponse>) {
  using T = CreateRunResponse;
  // Both ids are required, so an answer that lacks either one fails to read as a whole.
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
  // Only `status` is required. A run that has no reply, error or results yet still reads, with
  // `source_results` left empty.
  return record<T>("RunRecord", req("status", &T::status), opt("worker_reply", &T::worker_reply),
                   opt("error", &T::error), opt("sandbox_id", &T::sandbox_id),
                   def("source_results", &T::source_results));
}

constexpr auto describe(tag_t<ContentBlock::Text>) {
  // The name given to a record ends up in error texts: a listing entry 7 is reported as "expected
  // struct ManagedConnection". The payloads of a union start theirs with "variant" for that
  // reason.
  return record<ContentBlock::Text>("variant ContentBlock::Text", req("text", &ContentBlock::Text::text));
}

constexpr auto describe(tag_t<EventError>) {
  // Both fields have defaults, so an empty object is a readable error. The events that carry it
  // still require the `error` key itself: "session.error" with "error":{} reads, without the key
  // it is malformed.
  return record<EventError>("EventError", def("type", &EventError::type, kSkipIfDefault),
                            def("message", &EventError::message, kSkipIfDefault));
}

constexpr auto describe(tag_t<Event::AgentMessage>) {
  // An event with no `content` reads as a message with no blocks, so readers of it must expect an
  // empty list.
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
  // An empty object reads as no events and nothing more to come. `ManagedConnectionList` is
  // stricter and fails without `data`.
  return record<EventList>("EventList", def("data", &EventList::data), def("has_more", &EventList::has_more));
}

constexpr auto describe(tag_t<ManagedConnection>) {
  using T = ManagedConnection;
  // All three fields are required; an entry that lacks one is dropped from the listing by
  // `read_managed_connections`.
  return record<T>("ManagedConnection", req("id", &T::id), req("display_name", &T::display_name),
                   req("connected", &T::connected));
}

constexpr auto describe(tag_t<ManagedConnectionList>) {
  // The elements of `data` stay raw JSON values at this stage. Typed elements would make the first
  // malformed one fail the whole list.
  return record<ManagedConnectionList>("ManagedConnectionList", req("data", &ManagedConnectionList::data));
}

// The unions are tagged inside their own objects and keep unknown tags in their last alternative;
// errors of a payload stand after the whole object. An event read from text is tagged by a name,
// never a variant number; the unions inside its payload are read buffered, where a number is one.
constexpr auto describe(tag_t<ContentBlock>) {
  // The tag names are matched to the alternatives of the variant by position, so the list must
  // keep the variant's order, with `Other` last and unnamed.
  return tagged<ContentBlock>("ContentBlock", "type", &ContentBlock::value, {"text"}, &ContentBlock::Other::type)
      .placing_payload_errors_after();
}

constexpr auto describe(tag_t<StopReason>) {
  return tagged<StopReason>("StopReason", "type", &StopReason::value,
                            {"end_turn", "max_tokens", "interrupted", "error"}, &StopReason::Other::type);
}

constexpr auto describe(tag_t<Event>) {
  // "agent.tool_use" is the second name and so selects the second alternative. A type outside the
  // list becomes `Other`, which keeps its text, so a new kind of event does not break the reading
  // of a session. A name added here needs its alternative at the same place.
  return tagged<Event>("Event", "type", &Event::value,
                       {"agent.message", "agent.tool_use", "session.status_running", "session.status_idle",
                        "session.status_terminated", "session.error"},
                       &Event::Other::type)
      .placing_payload_errors_after()
      .naming_tags_only();
}

// Fails only when the body is not JSON or has no usable `data`. Malformed entries are passed to
// `skipped` one at a time, in order, and the call still succeeds, even if nothing is left.
std::expected<std::vector<ManagedConnection>, ReadError> read_managed_connections(
    std::string_view body, const std::function<void(const ReadError&)>& skipped) {
  auto list = from_json<ManagedConnectionList>(body);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<ManagedConnection> out;
  for (const json::Value& v : list->data) {
    auto c = from_value<ManagedConnection>(v);
    // From the entries drive, {"id":"broken"}, 7 and mail, two are kept in their order and
    // `skipped` runs twice. An empty `skipped` is allowed and drops the errors.
    if (c) out.push_back(std::move(*c));
    else if (skipped) skipped(c.error());
  }
  return out;
}

}  // namespace dovek_agents_client::wire

// These lines stand outside the namespace and after every `describe`: a function with a deduced
// return type cannot be used before its definition. A new record needs both its description and a
// line here. The "variant" payloads have none, being read as part of their union.
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::RunSource);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::RunRepo);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::CreateRunRequest);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::RunInputUpload);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::RunInputRelease);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::InterruptEvent);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::InterruptRequest);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::CreateRunResponse);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::InputReceipt);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::SourceResult);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::RunRecord);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::EventError);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::EventList);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::ManagedConnection);
DOVEK_DEFINE_RECORD_CODEC(dovek_agents_client::wire::ManagedConnectionList);
// The unions take the shape macro, since their descriptions come from `tagged` and not from
// `record`.
DOVEK_DEFINE_SHAPE_CODEC(dovek_agents_client::wire::ContentBlock);
DOVEK_DEFINE_SHAPE_CODEC(dovek_agents_client::wire::StopReason);
DOVEK_DEFINE_SHAPE_CODEC(dovek_agents_client::wire::Event);
