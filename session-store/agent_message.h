#pragma once

// Messages between the agents of one session, and the addresses they carry.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "formats/codec_fwd.h"
#include "formats/json_write.h"

namespace dovek_session_store::agent_message {

// A child agent's identifier: one path component (1 to 256 bytes of [A-Za-z0-9_-]).
class AgentId {
 public:
  // Checks the text as a path component labelled "agent_id"; the error is the check's text.
  [[nodiscard]] static std::expected<AgentId, std::string> parse(std::string text);

  const std::string& str() const { return text_; }
  friend bool operator==(const AgentId&, const AgentId&) = default;

 private:
  explicit AgentId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// "/root" for the main agent, "/root/<id>" for a child agent.
class AgentAddress {
 public:
  static AgentAddress root() { return AgentAddress(); }
  static AgentAddress agent(AgentId id) { return AgentAddress(std::move(id)); }
  [[nodiscard]] static std::expected<AgentAddress, std::string> try_from(std::string text);

  bool is_root() const { return !id_.has_value(); }
  const AgentId* id() const { return id_ ? &*id_ : nullptr; }
  std::string to_string() const;

  friend bool operator==(const AgentAddress&, const AgentAddress&) = default;

 private:
  AgentAddress() = default;
  explicit AgentAddress(AgentId id) : id_(std::move(id)) {}
  std::optional<AgentId> id_;
};

struct AgentMessage {
  uint64_t sequence = 0;
  AgentAddress from = AgentAddress::root();
  AgentAddress to = AgentAddress::root();
  std::string message;

  // The compact object {"sequence":..,"from":..,"to":..,"message":..} at the writer's position.
  void serialize(dovek_formats::Writer& w) const;

  friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
};

}  // namespace dovek_session_store::agent_message

// Its text ("/root" or "/root/<id>"), checked on reading.
DOVEK_DECLARE_CODEC(dovek_session_store::agent_message::AgentAddress);

namespace dovek_session_store::agent_message {}  // namespace dovek_session_store::agent_message

DOVEK_DECLARE_CODEC(dovek_session_store::agent_message::AgentMessage);
