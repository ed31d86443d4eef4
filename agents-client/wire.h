#pragma once

// Records of the managed-agents service: run creation, run inputs, run lookups, session events
// and the organisation's managed connectors. Written records keep their keys in the order the
// service documents. Response bodies are read as text
// (dovek_formats::from_json<T>): repeated keys refused, unknown keys ignored, errors with their
// position. Strings are kept as received; their consumers interpret them.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_formats {
struct ReadError;
}

namespace dovek_agents_client::wire {

// An uploaded source of a run.
struct RunSource {
  std::string name;
  std::string file_id;
  std::string sha256;
  uint64_t size = 0;
  std::string commit;
  std::string tree;
  std::optional<std::string> base_commit;    // written as null when absent
  std::optional<std::string> original_head;  // written as null when absent

  friend bool operator==(const RunSource&, const RunSource&) = default;
};

struct RunRepo {
  std::string url;
  std::optional<std::string> branch;
  std::optional<std::string> checkout_sha;
  std::optional<std::string> path;

  friend bool operator==(const RunRepo&, const RunRepo&) = default;
};

struct CreateRunRequest {
  std::optional<std::string> org_id;
  std::optional<std::string> run_id;
  std::vector<RunSource> sources;  // left out when empty
  std::string builtin;             // the remote workflow to run
  std::vector<RunRepo> repos;      // always written
  std::optional<std::string> request;

  friend bool operator==(const CreateRunRequest&, const CreateRunRequest&) = default;
};

struct RunInputUpload {
  std::optional<std::string> org_id;  // written as null when the organisation is not known yet
  std::string run_id;
  std::string sha256;
  std::string content_base64;

  friend bool operator==(const RunInputUpload&, const RunInputUpload&) = default;
};

struct RunInputRelease {
  std::string org_id;
  std::string run_id;

  friend bool operator==(const RunInputRelease&, const RunInputRelease&) = default;
};

// {"events":[{"type":"user.interrupt"}]}
struct InterruptEvent {
  std::string type = "user.interrupt";
  friend bool operator==(const InterruptEvent&, const InterruptEvent&) = default;
};
struct InterruptRequest {
  std::vector<InterruptEvent> events{InterruptEvent{}};
  friend bool operator==(const InterruptRequest&, const InterruptRequest&) = default;
};

struct CreateRunResponse {
  std::string session_id;
  std::string sandbox_id;

  friend bool operator==(const CreateRunResponse&, const CreateRunResponse&) = default;
};

struct InputReceipt {
  std::string organization_id;
  std::string file_id;
  std::string sha256;
  uint64_t size = 0;
  int64_t expires_at = 0;  // read, not relied on: the upload's notice names the hour

  friend bool operator==(const InputReceipt&, const InputReceipt&) = default;
};

struct SourceResult {
  std::string name;
  std::string base_commit;
  std::string base_tree;
  std::string patch_base64;

  friend bool operator==(const SourceResult&, const SourceResult&) = default;
};

struct RunRecord {
  // "succeeded", "failed", "cancelled" and "needs_attention" are final; the rest mean running.
  std::string status;
  std::optional<std::string> worker_reply;
  std::optional<std::string> error;
  std::optional<std::string> sandbox_id;
  std::vector<SourceResult> source_results;

  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

// One block of an agent message, tagged by "type"; unknown tags are `Other`.
struct ContentBlock {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Other {
    std::string type;  // the tag as received
    friend bool operator==(const Other&, const Other&) = default;
  };
  std::variant<Text, Other> value;

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

// Why a session went idle: an object tagged by "type", without fields; unknown tags are `Other`.
struct StopReason {
  enum class Kind : uint8_t { EndTurn, MaxTokens, Interrupted, Error, Other };
  template <Kind K>
  struct Unit {
    friend bool operator==(const Unit&, const Unit&) = default;
  };
  struct Other {
    std::string type;  // the tag as received
    friend bool operator==(const Other&, const Other&) = default;
  };
  std::variant<Unit<Kind::EndTurn>, Unit<Kind::MaxTokens>, Unit<Kind::Interrupted>, Unit<Kind::Error>, Other> value =
      Other{};

  Kind kind() const { return static_cast<Kind>(value.index()); }

  friend bool operator==(const StopReason&, const StopReason&) = default;
};

// Both members read "" when missing; null is no string.
struct EventError {
  std::string type;
  std::string message;

  friend bool operator==(const EventError&, const EventError&) = default;
};

// One event of a managed-agents session, tagged by "type"; unknown tags are `Other`.
struct Event {
  struct AgentMessage {
    std::vector<ContentBlock> content;
    friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
  };
  struct AgentToolUse {
    std::string tool;
    friend bool operator==(const AgentToolUse&, const AgentToolUse&) = default;
  };
  struct SessionStatusRunning {
    friend bool operator==(const SessionStatusRunning&, const SessionStatusRunning&) = default;
  };
  struct SessionStatusIdle {
    std::optional<StopReason> stop_reason;
    friend bool operator==(const SessionStatusIdle&, const SessionStatusIdle&) = default;
  };
  struct SessionStatusTerminated {
    EventError error;
    friend bool operator==(const SessionStatusTerminated&, const SessionStatusTerminated&) = default;
  };
  struct SessionError {
    EventError error;
    friend bool operator==(const SessionError&, const SessionError&) = default;
  };
  struct Other {
    std::string type;  // the tag as received
    friend bool operator==(const Other&, const Other&) = default;
  };
  std::variant<AgentMessage, AgentToolUse, SessionStatusRunning, SessionStatusIdle, SessionStatusTerminated,
               SessionError, Other>
      value;

  friend bool operator==(const Event&, const Event&) = default;
};

struct EventList {
  std::vector<Event> data;
  bool has_more = false;

  friend bool operator==(const EventList&, const EventList&) = default;
};

struct ManagedConnection {
  std::string id;
  std::string display_name;
  bool connected = false;

  friend bool operator==(const ManagedConnection&, const ManagedConnection&) = default;
};

// The connector listing keeps its entries as values: each is read on its own, so that one
// malformed connector does not hide the others.
struct ManagedConnectionList {
  std::vector<dovek_formats::json::Value> data;

  friend bool operator==(const ManagedConnectionList&, const ManagedConnectionList&) = default;
};

// The connectors of a listing body, in order; an entry that does not read as a
// `ManagedConnection` is left out and handed to `skipped` with its error (no position).
[[nodiscard]] std::expected<std::vector<ManagedConnection>, dovek_formats::ReadError> read_managed_connections(
    std::string_view body, const std::function<void(const dovek_formats::ReadError&)>& skipped);

}  // namespace dovek_agents_client::wire

DOVEK_DECLARE_CODEC(dovek_agents_client::wire::RunSource);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::RunRepo);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::CreateRunRequest);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::RunInputUpload);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::RunInputRelease);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::InterruptEvent);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::InterruptRequest);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::CreateRunResponse);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::InputReceipt);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::SourceResult);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::RunRecord);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::ContentBlock);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::StopReason);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::EventError);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::Event);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::EventList);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::ManagedConnection);
DOVEK_DECLARE_CODEC(dovek_agents_client::wire::ManagedConnectionList);
