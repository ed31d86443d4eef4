#pragma once

// A conversation made ready for a front end: the engine's session, its transcript writer and the
// signed-in account. Tools, dispatch, context blocks and titles are attached by the caller.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "dovek-runtime/error.h"

namespace dovek_config {
struct Config;
}
namespace dovek_config::paths {
class Paths;
}
namespace dovek_core::session {
class ChatSession;
}
namespace dovek_session_store::reader {
struct LoadedSession;
}

namespace dovek_runtime::session {

enum class SessionPersistence : uint8_t { Saved = 0, SavedForAccount = 1, Ephemeral = 2 };

[[nodiscard]] std::expected<dovek_core::session::ChatSession, Error> fresh_session(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config, std::string jwt, std::string account,
    std::string cwd, std::optional<std::string> model, SessionPersistence persistence);

// A saved session of another account is refused before anything is built.
[[nodiscard]] std::expected<dovek_core::session::ChatSession, Error> resumed_session(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config, std::string jwt, std::string account,
    dovek_session_store::reader::LoadedSession loaded);

}  // namespace dovek_runtime::session
