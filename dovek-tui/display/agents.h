#pragma once

// The checks every front end applies to what the server reports of background agents: a mailbox
// message counts only from a root-agent address, a snapshot only with a valid name and a known
// state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_protocol::v1 {
struct AgentMessage;
struct AgentSnapshot;
}  // namespace dovek_protocol::v1

namespace dovek_tui::display::agents {

struct Message {
  std::string from;
  std::string text;
  uint64_t sequence = 0;
  friend bool operator==(const Message&, const Message&) = default;
};

struct Snapshot {
  std::string id;
  std::string task_name;
  int32_t state = 1;  // 1 to 5
  std::string workdir;
  std::string model;
  uint64_t elapsed_ms = 0;
  uint64_t sequence = 0;
  std::optional<std::string> result;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// 1 to 256 bytes of ASCII letters, digits, "_" and "-".
bool is_agent_name(std::string_view name);
// "/root", or "/root/" and an agent name.
bool is_root_address(std::string_view address);

std::optional<Message> message(const dovek_protocol::v1::AgentMessage& m);
std::optional<Snapshot> snapshot(const dovek_protocol::v1::AgentSnapshot& s);

}  // namespace dovek_tui::display::agents
