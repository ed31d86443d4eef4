#pragma once

// The wire backend that a `--agent` choice opens its session on.

#include <cstdint>
#include <optional>

#include "velmora-program/cli.h"

namespace dovek_protocol::v1 {
enum class Backend : int32_t;
}

namespace velmora_program {

// The external agent's backend; none for this program's own engine.
[[nodiscard]] std::optional<dovek_protocol::v1::Backend> external_backend(AgentChoice agent);

}  // namespace velmora_program
