/*
 * Turns a saved session that cannot be continued into the error the client sees, and remembers the
 * conflict for later requests. A workspace failure passes first through the ownership test; only
 * the owner's session with a vanished folder goes on to the transcript check that fills the slot.
 * The slot holds one immutable record behind an atomic shared pointer, so readers and writers on
 * different threads need no lock of their own. The coroutines run the same functions on the
 * blocking pool.
 */
#include "dovek-app-server/api/readonly_conflict.h"

#include <sys/stat.h>

#include "async/task.h"
#include "dovek-app-server/protocol/errors.h"
#include "dovek-app-server/workspace/error.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "session-store/format/header.h"
#include "session-store/overlay.h"

namespace dovek_app_server::api {

namespace v1 = dovek_protocol::v1;

namespace {

v1::Error not_on_this_machine() { return v1::Error{v1::ErrorCode::NotFound, "That session isn't on this machine"}; }

}  // namespace

void ReadonlyConflictSlot::record(ReadonlyConflict conflict) {
  conflict_.store(std::make_shared<const ReadonlyConflict>(std::move(conflict)));
}

void ReadonlyConflictSlot::clear() { conflict_.store(nullptr); }

std::optional<ReadonlyConflict> ReadonlyConflictSlot::current() const {
  // The loaded pointer keeps the record alive while it is copied, even if another thread replaces
  // or clears the slot meanwhile.
  auto held = conflict_.load();
  if (!held) return std::nullopt;
  return *held;
}

v1::Error saved_workspace_error(ReadonlyConflictSlot& slot, const workspace::WorkspaceError& error,
                                const SavedSessionRef& saved, std::string_view owner_key) {
  if (error.kind != workspace::WorkspaceError::Kind::Missing) return protocol::workspace_error(error);
  // An id mismatch or a foreign owner gets the same answer as a missing session, so the reply does
  // not tell the client that a transcript was found.
  if (saved.requested_id == saved.header.id &&
      dovek_session_store::overlay::session_belongs_to(saved.header, saved.transcript, owner_key)) {
    return readonly_conflict(slot, saved, owner_key, /*folder_missing=*/true);
  }
  return not_on_this_machine();
}

v1::Error readonly_conflict(ReadonlyConflictSlot& slot, const SavedSessionRef& saved, std::string_view owner_key,
                            bool folder_missing) {
  // A NUL byte in the path is refused by the look itself.
  auto st = dovek_fs::file::symlink_status(saved.transcript);
  if (!st) return not_on_this_machine();
  // The status is that of the path itself, so a symbolic link is refused even when it points to a
  // regular file.
  if (!S_ISREG(st->st_mode)) return v1::Error{v1::ErrorCode::Internal, "This session's saved data could not be read"};
  slot.record(ReadonlyConflict{
      .session_id = std::string(saved.requested_id),
      .owner_key = std::string(owner_key),
      .recorded_workspace = dovek_fs::path::path_to_text(saved.header.cwd),
      .transcript = saved.transcript,
      .transcript_size = static_cast<uint64_t>(st->st_size),
      .folder_missing = folder_missing,
  });
  if (folder_missing) {
    return v1::Error{v1::ErrorCode::Conflict,
                     "This conversation\u2019s folder no longer exists. Restore the folder to send another message."};
  }
  return v1::Error{v1::ErrorCode::Conflict,
                   "This conversation is open in Codex. Close its other window or terminal and try again."};
}

dovek_async::Async<v1::Error> explain_saved_workspace(dovek_async::Executor blocking, ReadonlyConflictSlot& slot,
                                                      workspace::WorkspaceError error, SavedSessionRef saved,
                                                      std::string owner_key) {
  // The lambda refers to this coroutine's parameters, which live in its frame until the wait is
  // over. The slot, and the transcript, header and id behind saved, belong to the caller and must
  // outlive the call.
  auto explaining = dovek_async::run_blocking(std::move(blocking),
                                              [&] { return saved_workspace_error(slot, error, saved, owner_key); });
  co_return co_await std::move(explaining);
}

dovek_async::Async<v1::Error> explain_readonly_conflict(dovek_async::Executor blocking, ReadonlyConflictSlot& slot,
                                                        SavedSessionRef saved, std::string owner_key,
                                                        bool folder_missing) {
  auto explaining = dovek_async::run_blocking(
      std::move(blocking), [&] { return readonly_conflict(slot, saved, owner_key, folder_missing); });
  co_return co_await std::move(explaining);
}

}  // namespace dovek_app_server::api
