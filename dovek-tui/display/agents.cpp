/*
 * Turns agent reports from the protocol into the display's own structs, provided they pass a
 * check. A message is judged by its sender's address, a snapshot by its id and state; a report
 * that fails yields nothing at all, and the remaining fields are copied as they come.
 */
#include "dovek-tui/display/agents.h"

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_tui::display::agents {

namespace {
constexpr size_t kMaxAgentNameBytes = 256;
constexpr std::string_view kRoot = "/root";
}  // namespace

bool is_agent_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxAgentNameBytes) return false;
  for (char c : name) {
    // The bytes of a character outside ASCII match none of these ranges, so a name with "é" is
    // refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_root_address(std::string_view address) {
  if (address == kRoot) return true;
  // The length is tested before the byte after the root is read. "/rootx" fails here; "/root/"
  // passes and is refused below for its empty name.
  if (!address.starts_with(kRoot) || address.size() <= kRoot.size() || address[kRoot.size()] != '/') return false;
  return is_agent_name(address.substr(kRoot.size() + 1));
}

std::optional<Message> message(const dovek_protocol::v1::AgentMessage& m) {
  if (!is_root_address(m.from)) return std::nullopt;
  return Message{.from = m.from, .text = m.text, .sequence = m.sequence};
}

std::optional<Snapshot> snapshot(const dovek_protocol::v1::AgentSnapshot& s) {
  if (!is_agent_name(s.id)) return std::nullopt;
  const auto state = static_cast<int32_t>(s.state);
  if (state < 1 || state > 5) return std::nullopt;
  return Snapshot{.id = s.id,
                  .task_name = s.task_name,
                  .state = state,
                  .workdir = s.workdir,
                  .model = s.model,
                  .elapsed_ms = s.elapsed_ms,
                  .sequence = s.sequence,
                  .result = s.result};
}

}  // namespace dovek_tui::display::agents
