#pragma once

// The external coding agents a session can run on, in their order: the store, the agents'
// drivers, the daemon and the command line name them with this one type. Transcripts spell them
// "codex", "pi" and "claude"; the protocol's numbers are dovek-protocol/v1/backend.h's.

#include <cstdint>

#include "formats/codec_fwd.h"

namespace dovek_session_store::external_agent {

enum class ExternalAgent : uint8_t { Codex, Pi, Claude };

inline constexpr auto describe(dovek_formats::tag_t<ExternalAgent>) {
  return dovek_formats::enumeration<ExternalAgent>("NativeBackend", {"codex", "pi", "claude"});
}

}  // namespace dovek_session_store::external_agent
