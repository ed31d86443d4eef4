/*
 * Maps the chosen agent to its backend in the wire protocol, with none for Velmora itself.
 */
#include "dovek-cli/base/agent_backend.h"

#include "dovek-protocol/v1/dovek.pb.h"

namespace velmora {

std::optional<dovek_protocol::v1::Backend> external_backend(AgentChoice agent) {
  using dovek_protocol::v1::Backend;
  switch (agent) {
    case AgentChoice::Codex:
      return Backend::Codex;
    case AgentChoice::Pi:
      return Backend::Pi;
    case AgentChoice::Claude:
      return Backend::ClaudeCode;
    // Listed instead of covered by a default, so that a compiler's switch warning can point out a
    // choice added later.
    case AgentChoice::Velmora:
      break;
  }
  return std::nullopt;
}

}  // namespace velmora
