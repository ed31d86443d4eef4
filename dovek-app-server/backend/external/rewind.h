#pragma once

// Taking an external session back to one of its earlier user messages. The agent's own copy of
// the conversation and the transcript are cut at the same point: Codex reverts its thread, after
// the intent is saved in the overlay so that a crash between the two cuts is settled when the
// session is reopened; Pi and Claude Code go on in a new native session forked before the
// message, which the transcript switches to in the same rewrite that cuts it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/overlay.h"

namespace dovek_session_store::format {
class SessionItem;
}
namespace dovek_session_store::writer {
class SessionWriter;
}
namespace dovek_app_server::live {
class ImportClaims;
}

namespace dovek_app_server::backend::external {

class Agent;
class ExternalSession;
struct ExternalState;

namespace rewind {

using Error = dovek_protocol::v1::Error;
using dovek_session_store::overlay::CodexRewind;
using dovek_session_store::writer::SessionWriter;

// Where a turn's user message stands in the transcript, and what the transcript kept of the
// native side of that turn.
struct Boundary {
  bool found = false;
  uint64_t offset = 0;  // the first byte of the message's line: the cut point
  bool ended = false;
  uint64_t ended_at = 0;                   // milliseconds since the epoch
  std::string prompt;                      // the text the agent was given
  std::optional<std::string> identity;     // the native session in effect when it was sent
  std::optional<std::string> native_turn;  // the turn's last native turn id
  std::optional<std::string> first_item;   // the first reply or tool run of the turn
  uint64_t prompt_at = 0;                  // milliseconds since the epoch
};

// A fork still owed: the native session to fork from and the native message to fork before.
using OwedFork = std::pair<std::string, std::string>;

// Edits the message of `request.turn_id`, on the session's loop: that turn and everything after it leave both the
// agent's conversation and the transcript. The replacement is only checked; the client sends it
// as an ordinary turn afterwards.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadInfo, Error>> edit_message(
    std::shared_ptr<const ExternalSession> session, const live::ImportClaims& claims,
    dovek_protocol::v1::ThreadRewindRequest request);

// Moves a Pi or Claude Code session onto a new native session forked from `identity` before
// `message`, within a turn of the session's `with_state`. With `cut` the transcript loses the line at that offset and
// all after it in the same rewrite that records the fork.
[[nodiscard]] dovek_async::Async<std::expected<void, Error>> fork_native_session(
    std::optional<uint64_t> cut, std::string identity, std::string message,
    std::shared_ptr<const ExternalSession> session, ExternalState& s, std::shared_ptr<Agent> driver);

// Finds the user message of `turn_id` in the writer's transcript.
[[nodiscard]] std::expected<Boundary, Error> boundary(const SessionWriter& writer, std::string_view turn_id);
// Stores the pending Codex edit in the overlay, or removes it when there is none.
[[nodiscard]] std::expected<void, Error> save_intent(const SessionWriter& writer,
                                                     const std::optional<CodexRewind>& intent);
// Completes a Codex edit on the transcript: cut at `offset` when `found`, the Codex permission
// recorded again, the overlay finalised.
[[nodiscard]] std::expected<void, Error> finish(SessionWriter& writer, bool found, uint64_t offset,
                                                const CodexRewind& intent);
// Removes the pending edit, and an unread completion marker of a turn that was cut away.
[[nodiscard]] std::expected<void, Error> clear_rewound_overlay(const SessionWriter& writer);

// The fork a saved transcript still owes: that of its newest `forked` record, until the agent
// produced text, started a tool or completed a turn after it.
std::optional<OwedFork> owed_fork(const std::vector<dovek_session_store::format::SessionItem>& items);
// A Pi turn number: digits only, with an optional leading "+", within 64 bits.
std::optional<uint64_t> pi_turn_number(std::string_view text);

}  // namespace rewind
}  // namespace dovek_app_server::backend::external
