/*
 * Maps the message structs to JSON through describe overloads, one for each type that has a name
 * list or fields, which the codec finds by the tag's type. read_event and write_message are thin
 * calls into the codec, whose definitions for the two outer types are made by the macros at the
 * end of the file. The names in these tables are the wire format, so changing one changes what the
 * service must send or accept.
 */
#include "dovek-voice/messages.h"

#include "formats/record.h"
#include "formats/record_shapes.h"

namespace dovek_voice::messages {

using namespace dovek_formats;

// The names are matched to the enumerators by position: "max_duration" is third, as MaxDuration
// is. A new reason must go at the same place in both lists.
constexpr auto describe(tag_t<EndReason>) {
  return enumeration<EndReason>("EndReason",
                                {"client_ended", "client_disconnected", "max_duration", "shutdown", "upstream_closed",
                                 "upstream_unavailable", "upstream_invalid_audio", "settlement_unavailable"});
}
// Matched by position as well; enum_name also gives these strings to the log in run.cpp.
constexpr auto describe(tag_t<ErrorCode>) {
  return enumeration<ErrorCode>("ErrorCode",
                                {"not_found", "payment_required", "rate_limited", "unavailable", "internal"});
}
constexpr auto describe(tag_t<TaskStatus>) {
  return enumeration<TaskStatus>("TaskStatus", {"answer", "stopped", "failed"});
}

// A key given with req must be present, or the whole frame does not read. The rate must fit
// int32_t and be written as a whole number, so 24000.0 is refused.
constexpr auto describe(tag_t<SessionReady>) {
  return record<SessionReady>("SessionReady", req("rate", &SessionReady::rate), req("voice", &SessionReady::voice));
}
constexpr auto describe(tag_t<AudioDelta>) { return record<AudioDelta>("AudioDelta", req("data", &AudioDelta::data)); }
constexpr auto describe(tag_t<TranscriptUserDelta>) {
  return record<TranscriptUserDelta>("TranscriptUserDelta", req("text", &TranscriptUserDelta::text));
}
constexpr auto describe(tag_t<TranscriptUserDone>) {
  return record<TranscriptUserDone>("TranscriptUserDone", req("text", &TranscriptUserDone::text));
}
constexpr auto describe(tag_t<TranscriptAgentDelta>) {
  return record<TranscriptAgentDelta>("TranscriptAgentDelta", req("text", &TranscriptAgentDelta::text));
}
constexpr auto describe(tag_t<TranscriptAgentDone>) {
  // An optional key may be missing or null; both leave the field empty, which the call treats as
  // not yet displayed.
  return record<TranscriptAgentDone>("TranscriptAgentDone",
                                     opt("already_displayed", &TranscriptAgentDone::already_displayed),
                                     req("text", &TranscriptAgentDone::text));
}
constexpr auto describe(tag_t<ToolStarted>) {
  return record<ToolStarted>("ToolStarted", req("call_id", &ToolStarted::call_id), req("name", &ToolStarted::name));
}
constexpr auto describe(tag_t<ToolCompleted>) {
  return record<ToolCompleted>("ToolCompleted", req("call_id", &ToolCompleted::call_id),
                               req("is_error", &ToolCompleted::is_error), req("name", &ToolCompleted::name));
}
constexpr auto describe(tag_t<TaskRequested>) {
  return record<TaskRequested>("TaskRequested", req("request", &TaskRequested::request),
                               req("task_id", &TaskRequested::task_id));
}
constexpr auto describe(tag_t<SessionEnded>) {
  return record<SessionEnded>("SessionEnded", req("reason", &SessionEnded::reason));
}
constexpr auto describe(tag_t<Error>) {
  return record<Error>("Error", req("code", &Error::code), req("message", &Error::message));
}
// The tags follow the order of the variant's alternatives, so "audio.done", the third, selects
// AudioDone. Swapping two entries would still compile but read events as the wrong type.
constexpr auto describe(tag_t<ServerEvent>) {
  return tagged<ServerEvent>("ServerEvent", "type", &ServerEvent::value,
                             {"session.ready", "audio.delta", "audio.done", "transcript.user.delta",
                              "transcript.user.done", "transcript.agent.delta", "transcript.agent.done", "tool.started",
                              "tool.completed", "task.requested", "interrupted", "session.ended", "error"})
      .naming_tags_only();
}

constexpr auto describe(tag_t<ClientMessage::Audio>) {
  return record<ClientMessage::Audio>("Audio", req("data", &ClientMessage::Audio::data));
}
constexpr auto describe(tag_t<ClientMessage::TaskResult>) {
  using R = ClientMessage::TaskResult;
  // The order of the fields here is the order of the keys written. An empty `displayed` is left
  // out, not written as null.
  return record<R>("TaskResult", opt("displayed", &R::displayed), req("status", &R::status),
                   req("task_id", &R::task_id), req("text", &R::text));
}
// The tag is written first, before the fields of the alternative. Interrupt and End have no
// fields, so they come out as the tag alone.
constexpr auto describe(tag_t<ClientMessage>) {
  return tagged<ClientMessage>("ClientMessage", "type", &ClientMessage::value,
                               {"audio", "interrupt", "end", "task.result"});
}

std::optional<ServerEvent> read_event(std::string_view text) {
  auto read = from_json<ServerEvent>(text);
  // The reason for a failed read is discarded here; callers learn only that there is no event.
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string write_message(const ClientMessage& message) { return to_json(message); }

}  // namespace dovek_voice::messages

DOVEK_DEFINE_SHAPE_CODEC(dovek_voice::messages::ServerEvent);
DOVEK_DEFINE_SHAPE_CODEC(dovek_voice::messages::ClientMessage);
