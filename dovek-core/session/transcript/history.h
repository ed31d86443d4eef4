#pragma once

// Rebuilds the message history a model must see from a saved transcript: from the last
// compaction on, with bounded image pixels, rendered shell, agent and root messages, and no
// state records.

#include <cstdint>
#include <string_view>
#include <vector>

#include "mirel-core/completion/message.h"
#include "session-store/reader.h"

namespace dovek_core::session::history {

inline constexpr uint64_t kImageSidecarReadLimit = 26'214'400;
inline constexpr uint64_t kDocumentSidecarReadLimit = 52'428'800;

inline constexpr std::string_view kAttachmentUnavailable =
    "[Attachment unavailable: its local snapshot is missing, invalid, or exceeds the storage limit. Do not infer its "
    "contents.]";

// Whether a record of this kind is one history message (a compaction also is, and restarts the
// count).
bool is_message_kind(dovek_session_store::format::ItemKind kind);

// Removes every reasoning item; an assistant message left empty gets one empty text.
void strip_reasoning(std::vector<mirel_core::completion::message::Message>& history);

// Never fails: a sidecar that cannot be read becomes a note.
std::vector<mirel_core::completion::message::Message> restore(const dovek_session_store::reader::LoadedSession& loaded);

}  // namespace dovek_core::session::history
