/*
 * Gives a one-shot run its session identity and sets the two optional text blocks a session
 * carries.
 */
#include "dovek-cli/cmd/exec_runtime.h"
#include "dovek-core/session/chat_session.h"
#include "formats/uuid.h"

namespace velmora::cmd::exec {

// Without a writer each call draws a new UUID, so a caller needing one stable id must keep the
// result.
std::expected<std::string, velmora_program::CliError> run_identity(const dovek_core::session::ChatSession& session) {
  if (session.writer) return session.writer->session_id();
  auto id = dovek_formats::Uuid::v4();
  if (!id) return std::unexpected(velmora_program::CliError(id.error().message));
  return id->to_string();
}

void set_memory_context(dovek_core::session::ChatSession& session, std::optional<std::string> block) {
  session.memory_context = std::move(block);
}

void set_context_blocks(dovek_core::session::ChatSession& session, std::optional<std::string> blocks) {
  session.context_blocks = std::move(blocks);
}

}  // namespace velmora::cmd::exec
