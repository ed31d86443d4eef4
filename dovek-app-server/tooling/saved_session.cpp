/*
 * Finds a saved session's transcript by id, reads the header from its first line and decides
 * whether a server may take the session over. open() does the lookup and reading, and validate()
 * compares such a header with the id, account and folder the server holds. The first check that
 * fails ends the call with an error.
 */
#include "dovek-app-server/tooling/saved_session.h"

#include <sys/stat.h>

#include "formats/uuid.h"
#include "fs/buffered.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"
#include "session-store/index.h"
#include "session-store/overlay.h"
#include "session-store/read.h"

namespace dovek_app_server::tooling {

namespace {

using dovek_session_store::read::ReadError;

}  // namespace

std::expected<SavedSession, error::Error> SavedSession::open(const dovek_config::paths::Paths& paths,
                                                             std::string_view session_id) {
  // The lookup below goes by prefix, so a shortened id is turned away here before it could match
  // some longer one.
  if (!dovek_formats::is_canonical_uuid(session_id)) return std::unexpected(error::Error::SessionIdentityMismatch{});
  auto path = dovek_session_store::index::resolve_prefix(paths, session_id);
  if (!path) return std::unexpected(error::Error::Storage{std::move(path.error())});
  auto st = dovek_fs::file::symlink_status(*path);
  if (!st) return std::unexpected(error::Error::Io{st.error().message()});
  // The status is that of the entry itself, so a symbolic link is refused even when it leads to a
  // regular file.
  if (!S_ISREG(st->st_mode)) return std::unexpected(error::Error::SessionIdentityMismatch{});
  auto fd = dovek_fs::file::open_read(*path);
  if (!fd) return std::unexpected(error::Error::Io{fd.error().message()});
  dovek_fs::buffered::BufferedReader reader(fd->get());
  std::string buffer;
  auto first = dovek_session_store::read::read_bounded_line(reader, buffer);
  if (!first) return std::unexpected(error::Error::Persisted{std::move(first.error())});
  // Null both when no line was read, as in an empty file, and when the first item is not a header.
  const auto* meta = *first ? (*first)->item.get_if<dovek_session_store::format::ItemKind::Meta>() : nullptr;
  if (meta == nullptr)
    return std::unexpected(error::Error::Persisted{ReadError::invalid_data("missing session header")});
  return SavedSession{std::string(session_id), std::move(*path), *meta};
}

std::expected<bool, error::Error> Owner::validate(const dovek_session_store::format::SessionMeta& header) const {
  if (header.id != session_id) return std::unexpected(error::Error::SessionIdentityMismatch{});
  if (dovek_session_store::overlay::session_belongs_to(header, path, account)) {
    if (interactive) return false;
    // The recorded folder must match as written and again with its links resolved.
    if (!dovek_fs::path::same_components(header.cwd, workspace))
      return std::unexpected(error::Error::SessionWorkspaceMismatch{});
    auto real = dovek_fs::file::real_path(header.cwd);
    if (!real) return std::unexpected(error::Error::Io{real.error().message()});
    if (!dovek_fs::path::same_components(*real, workspace))
      return std::unexpected(error::Error::SessionWorkspaceMismatch{});
    return false;
  }
  if (interactive && !account.starts_with("local:")) {
    // Claiming needs a lookup that succeeded and found no owner. A failed lookup falls through to
    // the mismatch.
    auto recorded = dovek_session_store::overlay::session_owner(header, path);
    if (recorded && !*recorded) return true;
  }
  return std::unexpected(error::Error::SessionOwnerMismatch{});
}

}  // namespace dovek_app_server::tooling
