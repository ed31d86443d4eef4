#pragma once

// The session overlay: the small mutable record kept beside a transcript in "meta.json" (title,
// archive, filing, recency, unread marker, external-agent selection, pending rewind, approval
// setting, owner).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/errors.h"

namespace dovek_session_store::overlay {

// The model and effort selected for the session's external agent.
struct NativeSelection {
  std::string model;
  std::optional<int32_t> effort;  // written as null when none

  friend bool operator==(const NativeSelection&, const NativeSelection&) = default;
};

// A rewind of the session's Codex agent that was recorded and is not finished yet.
struct CodexRewind {
  std::string turn_id;      // the session's turn the rewind goes back to
  std::string native_turn;  // the agent's own identifier of that turn
  std::string permission;   // the agent's permission setting to keep

  friend bool operator==(const CodexRewind&, const CodexRewind&) = default;
};

// Filed under a project ({"project":"<id>"}), or explicitly under none ("unfiled").
struct Filing {
  enum class Kind : uint8_t { Project, Unfiled };
  Kind kind = Kind::Unfiled;
  std::string project;  // the project's identifier, for Kind::Project

  static Filing under(std::string project) { return Filing{Kind::Project, std::move(project)}; }
  static Filing unfiled() { return Filing{}; }

  friend bool operator==(const Filing&, const Filing&) = default;
};

}  // namespace dovek_session_store::overlay

// Written by hand: a union tagged from outside whose data-carrying variant holds a bare string
// ({"project":"<id>"}), kept in a plain struct rather than a std::variant of records, which is
// what the `external` description takes.
template <>
struct dovek_formats::Codec<dovek_session_store::overlay::Filing> {
  static void write(Writer& w, const dovek_session_store::overlay::Filing& f);
  static void read(In in, dovek_session_store::overlay::Filing& out);
};

namespace dovek_session_store::overlay {

struct SessionOverlay {
  std::optional<NativeSelection> native_selection;
  bool ask_before_changes = false;
  std::optional<CodexRewind> codex_rewind;
  std::optional<Filing> filing;
  std::optional<std::string> unread_completed_turn_id;
  std::optional<int64_t> recency_at_unix_ms;
  std::optional<std::string> recency_turn_id;
  // Set only to a title in normal form (pass it through normalize_title): a stored title in any
  // other form makes the file unreadable.
  std::optional<std::string> title;
  bool title_attempted = false;
  bool archived = false;
  std::optional<std::string> owner_account_id;

  friend bool operator==(const SessionOverlay&, const SessionOverlay&) = default;
};

// The title with leading and trailing Unicode white space removed; nothing when that is empty,
// longer than 120 characters or holds a control character.
std::optional<std::string> normalize_title(std::string_view title);

// The file's content: compact JSON, no line feed after it. Writing cannot fail.
std::string write_overlay(const SessionOverlay& overlay);

// Reads the file's content. A stored title must be in normal form (`normalize_title` gives it
// back unchanged); it is judged only after the whole text has read, so any other fault of the
// file is reported first, and the title error carries no position.
// An error here (unknown key, bad title, broken text) is not the empty overlay: callers must pass
// it on and must not write an overlay in its place, or they would wipe the title, archive flag
// and filing that the file holds.
std::expected<SessionOverlay, dovek_formats::ReadError> read_overlay(std::string_view text);

}  // namespace dovek_session_store::overlay

DOVEK_DECLARE_CODEC(dovek_session_store::overlay::NativeSelection);
DOVEK_DECLARE_CODEC(dovek_session_store::overlay::CodexRewind);
DOVEK_DECLARE_CODEC(dovek_session_store::overlay::SessionOverlay);
