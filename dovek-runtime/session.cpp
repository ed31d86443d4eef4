/*
 * Builds a ChatSession from configuration or from a loaded transcript, then sets its account and,
 * unless it is ephemeral, its writer. The writer comes last in both paths, since it depends on the
 * final model or on the identity of the loaded session. Failures of the engine's create and resume
 * are wrapped as dovek errors, those of the model switch and the writer as storage errors.
 */
#include "dovek-runtime/session.h"

#include "config/config.h"
#include "config/paths.h"
#include "dovek-core/session/chat_session.h"
#include "session-store/reader.h"
#include "session-store/writer.h"

namespace dovek_runtime::session {

using dovek_core::session::ChatSession;
using dovek_session_store::writer::SessionWriter;

std::expected<ChatSession, Error> fresh_session(const dovek_config::paths::Paths& paths,
                                                const dovek_config::Config& config, std::string jwt,
                                                std::string account, std::string cwd, std::optional<std::string> model,
                                                SessionPersistence persistence) {
  auto created = ChatSession::create(config, std::move(jwt));
  if (!created) return std::unexpected(Error::dovek(std::move(created.error())));
  ChatSession session = std::move(*created);
  // Without a writer yet, the switch records nothing: it only resets the model's cached state
  // and forces the aliases' efforts.
  if (model) {
    if (auto r = session.switch_model(*model); !r) return std::unexpected(Error::storage(std::move(r.error())));
    // The switch does nothing for the model already configured: an alias named so still forces its effort.
    session.set_effort(session.effort);
  }
  session.account_id = account;
  // Returns before a writer is created, so an ephemeral session has the account but no transcript.
  if (persistence == SessionPersistence::Ephemeral) return session;
  // Uses the session's model, not the argument, so the writer's metadata names the model after the
  // switch, or the configured one if none was given.
  auto writer = SessionWriter::create_for_model_target(paths, session.provider_name, session.model, cwd);
  if (!writer) return std::unexpected(Error::storage(std::move(writer.error())));
  if (persistence == SessionPersistence::SavedForAccount) {
    // Only SavedForAccount records the owner, which resumed_session later compares; a Saved
    // session carries none.
    if (auto r = writer->bind_account(account); !r) return std::unexpected(Error::storage(std::move(r.error())));
  }
  session.writer = std::move(*writer);
  return session;
}

std::expected<ChatSession, Error> resumed_session(const dovek_config::paths::Paths& paths,
                                                  const dovek_config::Config& config, std::string jwt,
                                                  std::string account,
                                                  dovek_session_store::reader::LoadedSession loaded) {
  // A transcript without an owner passes and can be resumed by any account.
  if (loaded.meta.owner_account_id && *loaded.meta.owner_account_id != account)
    return std::unexpected(Error::session_owner_mismatch());
  // These three are copied out first because loaded is moved into resume, and the writer still
  // needs them afterwards.
  std::filesystem::path path = loaded.path;
  std::string id = loaded.meta.id;
  std::filesystem::path cwd = loaded.meta.cwd;
  auto resumed = ChatSession::resume(config, std::move(jwt), std::move(loaded));
  if (!resumed) return std::unexpected(Error::dovek(std::move(resumed.error())));
  ChatSession session = std::move(*resumed);
  session.account_id = account;
  auto writer = SessionWriter::open_existing(path, id, paths.root() / "tool_outputs", cwd);
  if (!writer) return std::unexpected(Error::storage(std::move(writer.error())));
  session.writer = std::move(*writer);
  return session;
}

}  // namespace dovek_runtime::session
