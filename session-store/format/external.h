#pragma once

// Events of a session run by an external coding agent (the native agent), one "external" record
// each. The data object names its event under "event", beside the event's fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"
#include "session-store/records/external_agent.h"
#include "session-store/records/format/images.h"

namespace dovek_session_store::format {

using external_agent::ExternalAgent;
// The backend an `opened` record names.
using NativeBackend = ExternalAgent;

enum class NativeTurnOutcome : uint8_t { Completed, Interrupted, Failed };

inline constexpr auto describe(dovek_formats::tag_t<NativeTurnOutcome>) {
  return dovek_formats::enumeration<NativeTurnOutcome>("NativeTurnOutcome", {"completed", "interrupted", "failed"});
}

// The events of a Record; defined outside it so that each is complete where Record needs it.
namespace record_event {

// A native session was opened for the session.
struct Opened {
  ExternalAgent backend = ExternalAgent::Codex;
  std::string native_id;
  friend bool operator==(const Opened&, const Opened&) = default;
};
// The native session was forked at a user prompt; `native_id` is the new native session.
struct Forked {
  std::string native_id;
  std::string source;
  std::string target;
  std::string permission;
  friend bool operator==(const Forked&, const Forked&) = default;
};
// The native turn that carries the session's current turn.
struct NativeTurn {
  std::string native_id;
  friend bool operator==(const NativeTurn&, const NativeTurn&) = default;
};
struct PermissionChanged {
  std::string mode;
  friend bool operator==(const PermissionChanged&, const PermissionChanged&) = default;
};
struct User {
  std::string text;
  friend bool operator==(const User&, const User&) = default;
};
struct Text {
  std::string item_id;
  std::string text;
  std::vector<LinkedImage> linked_images;  // left out when empty; null refused
  friend bool operator==(const Text&, const Text&) = default;
};
struct ToolStarted {
  std::string item_id;
  std::string name;
  dovek_formats::json::Value arguments;  // required; null counts as given
  friend bool operator==(const ToolStarted&, const ToolStarted&) = default;
};
struct ToolCompleted {
  std::string item_id;
  std::string name;
  std::string output;  // the short text left in place of a spooled output
  bool success = false;
  std::optional<SpoolPointer> spool;  // written as null when none
  friend bool operator==(const ToolCompleted&, const ToolCompleted&) = default;
};
struct TurnEnded {
  NativeTurnOutcome outcome = NativeTurnOutcome::Completed;
  std::optional<std::string> error;  // written as null when none
  friend bool operator==(const TurnEnded&, const TurnEnded&) = default;
};

}  // namespace record_event

// The native agent's identifiers are opaque: kept as given, never checked. Permission modes are
// held as their names ("ask", "auto", "full_access"); any text reads.
struct Record {
  using Opened = record_event::Opened;
  using Forked = record_event::Forked;
  using NativeTurn = record_event::NativeTurn;
  using PermissionChanged = record_event::PermissionChanged;
  using User = record_event::User;
  using Text = record_event::Text;
  using ToolStarted = record_event::ToolStarted;
  using ToolCompleted = record_event::ToolCompleted;
  using TurnEnded = record_event::TurnEnded;

  using Event =
      std::variant<Opened, Forked, NativeTurn, PermissionChanged, User, Text, ToolStarted, ToolCompleted, TurnEnded>;
  // Built, copied, moved and compared in external.cpp only, so that users of the line header
  // do not instantiate the nine-case variant.
  Record();
  Record(Event e);
  Record(const Record&);
  Record(Record&&) noexcept;
  Record& operator=(const Record&);
  Record& operator=(Record&&) noexcept;
  ~Record();

  Event event;

  friend bool operator==(const Record&, const Record&);
};

// The event's name, as the "event" key holds it.
std::string_view event_name(const Record& r);

}  // namespace dovek_session_store::format

// {"event":"<name>", <the event's fields>}; the tag may stand anywhere on reading, or be the
// event's index, and an array gives the tag first and then the fields.
DOVEK_DECLARE_CODEC(dovek_session_store::format::Record);

DOVEK_DECLARE_CODEC(dovek_session_store::format::record_event::Opened);
DOVEK_DECLARE_CODEC(dovek_session_store::format::record_event::Forked);
DOVEK_DECLARE_CODEC(dovek_session_store::format::record_event::NativeTurn);
DOVEK_DECLARE_CODEC(dovek_session_store::format::record_event::PermissionChanged);
DOVEK_DECLARE_CODEC(dovek_session_store::format::record_event::User);
DOVEK_DECLARE_CODEC(dovek_session_store::format::record_event::Text);
DOVEK_DECLARE_CODEC(dovek_session_store::format::record_event::ToolStarted);
DOVEK_DECLARE_CODEC(dovek_session_store::format::record_event::ToolCompleted);
DOVEK_DECLARE_CODEC(dovek_session_store::format::record_event::TurnEnded);
