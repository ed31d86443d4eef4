/*
 * Sets fields of a session's header while it is still pending in memory; once the header is no
 * longer pending, both calls are refused.
 */
#include "session-store/writer.h"
#include "text/utf8.h"

namespace dovek_session_store::writer {

std::expected<void, StorageError> SessionWriter::bind_account(std::string_view account_id) {
  if (!pending_meta_) return std::unexpected(StorageError::malformed_header("cannot bind a materialized session"));
  // Trimming runs only on valid UTF-8; an empty or all-whitespace id counts as blank.
  bool blank = dovek_text::is_valid_utf8(account_id) && dovek_text::trim_white_space(account_id).empty();
  // An account binds once: a second call fails even with the same id.
  if (blank || pending_meta_->owner_account_id) {
    return std::unexpected(StorageError::malformed_header("invalid account binding"));
  }
  pending_meta_->owner_account_id = std::string(account_id);
  return {};
}

std::expected<void, StorageError> SessionWriter::initialize_profile(format::SessionProfile profile) {
  if (!pending_meta_) return std::unexpected(StorageError::malformed_header("Cannot change a saved session purpose"));
  pending_meta_->profile = profile;
  return {};
}

}  // namespace dovek_session_store::writer
