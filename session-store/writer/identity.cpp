#include "session-store/unicode.h"
#include "session-store/writer.h"

namespace dovek_session_store::writer {

std::expected<void, StorageError> SessionWriter::bind_account(std::string_view account_id) {
  if (!pending_meta_) return std::unexpected(StorageError::malformed_header("cannot bind a materialized session"));
  bool blank = true;
  if (auto scalars = unicode::decode(account_id)) {
    for (const auto& c : *scalars) blank = blank && unicode::is_white_space(c.c);
  } else {
    blank = false;
  }
  if (blank || pending_meta_->owner_account_id) {
    return std::unexpected(StorageError::malformed_header("invalid account binding"));
  }
  pending_meta_->owner_account_id = std::string(account_id);
  return {};
}

}  // namespace dovek_session_store::writer
