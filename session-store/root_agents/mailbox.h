#pragma once

// Messages between root agents: the envelope files of the mailboxes, the records kept beside
// them, and the transcript records of turns that agent messages start.
//
// The mailbox files are indented (`write_indented`) and read straight from their text with
// dovek_formats::from_json; the transcript records are compact.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/json_write.h"
#include "formats/time.h"
#include "session-store/agent_message.h"

namespace dovek_session_store::root_agents::mailbox {

enum class RootMessageKind : uint8_t {
  Request,  // sent explicitly; may be answered by an outcome message
  Notice,   // sent explicitly; never answered
  Result,   // outcome message answering a request
  Status,   // outcome message answering a request
};
inline constexpr auto describe(dovek_formats::tag_t<RootMessageKind>) {
  return dovek_formats::enumeration<RootMessageKind>("RootMessageKind", {"request", "notice", "result", "status"});
}

// The `state` of a root agent's presence record.
enum class RootAgentState : uint8_t { Idle, Busy };
inline constexpr auto describe(dovek_formats::tag_t<RootAgentState>) {
  return dovek_formats::enumeration<RootAgentState>("RootAgentState", {"idle", "busy"});
}

// How the turn that a message started ended.
enum class RootMessageOutcome : uint8_t { Success, Cancelled, Failed, SessionInvalidated, Interrupted };
inline constexpr auto describe(dovek_formats::tag_t<RootMessageOutcome>) {
  return dovek_formats::enumeration<RootMessageOutcome>(
      "RootMessageOutcome", {"success", "cancelled", "failed", "session_invalidated", "interrupted"});
}

// One message in a root agent's mailbox. Reading checks only JSON types and integer ranges; the
// identifier forms, the version, the limits of `sequence`, `hop` and `body` and the pairing of
// `kind` with `reply_to` are the store's to check.
struct RootMessageEnvelope {
  uint8_t version = 1;
  std::string id;  // the delivery id
  uint64_t sequence = 0;
  std::string chain_id;
  uint8_t hop = 0;
  std::string sender_session_id;
  std::string recipient_session_id;
  RootMessageKind kind = RootMessageKind::Request;
  std::optional<std::string> reply_to;  // written as null when none
  dovek_formats::Timestamp created_at;
  std::string body;

  friend bool operator==(const RootMessageEnvelope&, const RootMessageEnvelope&) = default;
};

// The record of a finished message, kept in the mailbox's completed directory.
struct RootMessageCompletion {
  uint8_t version = 1;
  RootMessageEnvelope envelope;
  RootMessageOutcome outcome = RootMessageOutcome::Success;
  dovek_formats::Timestamp completed_at;

  friend bool operator==(const RootMessageCompletion&, const RootMessageCompletion&) = default;
};

// The last sequence number handed out in a mailbox.
struct SequenceState {
  uint64_t last_sequence = 0;
  friend bool operator==(const SequenceState&, const SequenceState&) = default;
};

// The whole text of a mailbox file: indented two spaces a level, no line feed after the closing
// brace. Fails only when a time cannot be written in RFC 3339 form; then nothing is written.
template <class T>
[[nodiscard]] std::expected<std::string, dovek_formats::WriteError> write_indented(const T& v) {
  std::string out;
  out.reserve(128);
  try {
    dovek_formats::Writer w(out, /*pretty=*/true);
    dovek_formats::Codec<T>::write(w, v);
  } catch (const dovek_formats::WriteFailure& f) {
    return std::unexpected(dovek_formats::WriteError{f.message});
  }
  return out;
}

// "root_message_turn": the turn that a mailbox message started, in the recipient's transcript.
struct RootMessageTurn {
  std::string delivery_id;  // the envelope's `id`
  std::string sender_session_id;
  RootMessageKind kind = RootMessageKind::Request;
  std::optional<std::string> reply_to;  // written as null when none
  std::string chain_id;
  uint8_t hop = 0;
  std::string body;

  // What the transcript keeps of an envelope: its version, sequence, recipient and time are dropped.
  static RootMessageTurn from_envelope(const RootMessageEnvelope& e) {
    return RootMessageTurn{.delivery_id = e.id,
                           .sender_session_id = e.sender_session_id,
                           .kind = e.kind,
                           .reply_to = e.reply_to,
                           .chain_id = e.chain_id,
                           .hop = e.hop,
                           .body = e.body};
  }

  friend bool operator==(const RootMessageTurn&, const RootMessageTurn&) = default;
};

// "agent_message_turn": a turn started by a message between the agents of one session.
struct AgentMessageTurnItem {
  static constexpr std::string_view kVariant = "AgentMessageTurn";
  agent_message::AgentMessage message;
  friend bool operator==(const AgentMessageTurnItem&, const AgentMessageTurnItem&) = default;
};

}  // namespace dovek_session_store::root_agents::mailbox

DOVEK_DECLARE_CODEC(dovek_session_store::root_agents::mailbox::AgentMessageTurnItem);

DOVEK_DECLARE_CODEC(dovek_session_store::root_agents::mailbox::RootMessageEnvelope);
DOVEK_DECLARE_CODEC(dovek_session_store::root_agents::mailbox::RootMessageCompletion);
DOVEK_DECLARE_CODEC(dovek_session_store::root_agents::mailbox::SequenceState);
DOVEK_DECLARE_CODEC(dovek_session_store::root_agents::mailbox::RootMessageTurn);
