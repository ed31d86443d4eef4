/*
 * Turns an agent choice into its protocol backend; a choice without an external agent gives
 * nullopt.
 */
#include "velmora-program/agent_backend.h"

#include "dovek-protocol/v1/backend.h"

namespace velmora_program {

std::optional<dovek_protocol::v1::Backend> external_backend(AgentChoice agent) {
  if (!agent.external) return std::nullopt;
  return dovek_protocol::v1::backend(*agent.external);
}

}  // namespace velmora_program
