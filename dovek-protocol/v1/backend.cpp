/*
 * Paired switches convert agents to protocol backends and back, so that each agent cased here
 * survives the round trip.
 */
#include "dovek-protocol/v1/backend.h"

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_protocol::v1 {

using dovek_session_store::external_agent::ExternalAgent;

Backend backend(ExternalAgent agent) {
  switch (agent) {
    case ExternalAgent::Codex:
      return Backend::Codex;
    case ExternalAgent::Pi:
      return Backend::Pi;
    case ExternalAgent::Claude:
      return Backend::ClaudeCode;
  }
  // Reached only when `agent` holds a value outside the cases above.
  return Backend::Codex;
}

std::optional<ExternalAgent> external_agent(Backend backend) {
  switch (backend) {
    case Backend::Codex:
      return ExternalAgent::Codex;
    case Backend::Pi:
      return ExternalAgent::Pi;
    case Backend::ClaudeCode:
      return ExternalAgent::Claude;
    // The enum's int32_t base admits numbers without a case.
    default:
      return std::nullopt;
  }
}

}  // namespace dovek_protocol::v1
