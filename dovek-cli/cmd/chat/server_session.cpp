/*
 * Finds a saved session by id or prefix and loads its transcript, keeping "no such session" apart
 * from real failures of the store.
 */
#include "dovek-cli/cmd/chat/server_session.h"

#include <limits>
#include <variant>

#include "session-store/index.h"

namespace velmora::cmd::chat::server_session {

std::expected<std::optional<dovek_session_store::reader::LoadedSession>, dovek_session_store::format::StorageError>
load_local_history(const dovek_config::paths::Paths& paths, std::string_view session_id) {
  using dovek_session_store::format::StorageError;
  auto file = dovek_session_store::index::resolve_prefix(paths, session_id);
  if (!file) {
    // A session the store has never seen opens without a local transcript.
    if (std::holds_alternative<StorageError::NotFound>(file.error().variant())) return std::nullopt;
    // An ambiguous or too short prefix ends here, so the caller can show the store's own message.
    return std::unexpected(std::move(file.error()));
  }
  // The largest possible bound leaves nothing out, so the whole transcript is loaded.
  auto loaded = dovek_session_store::reader::load_before(*file, std::numeric_limits<uint64_t>::max());
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(*loaded);
}

}  // namespace velmora::cmd::chat::server_session
