#pragma once

// The program's version: the version option prints it, the session header records it, and the
// self-update, the servers it speaks to and the telemetry resource carry it.

namespace dovek_config {

inline constexpr const char* kProgramVersion = "0.1.116";

}  // namespace dovek_config
