#pragma once

// The protocol's backend numbers of the external agents, converted here and nowhere else.

#include <cstdint>
#include <optional>

#include "session-store/records/external_agent.h"

namespace dovek_protocol::v1 {

enum class Backend : int32_t;

// The backend that runs `agent`.
Backend backend(dovek_session_store::external_agent::ExternalAgent agent);
// The external agent a backend runs; none for this program's own engine and for unknown numbers.
std::optional<dovek_session_store::external_agent::ExternalAgent> external_agent(Backend backend);

}  // namespace dovek_protocol::v1
