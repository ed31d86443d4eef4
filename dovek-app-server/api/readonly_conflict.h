#pragma once

// A saved session that cannot be continued here: missing from this machine, or held read-only
// because its folder vanished or another program holds the conversation. The connection keeps
// the last such conflict, so that a later request can offer what the read-only view allows.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_session_store::format {
struct SessionMeta;
}
namespace dovek_app_server::workspace {
struct WorkspaceError;
}

namespace dovek_app_server::api {

struct ReadonlyConflict {
  std::string session_id;          // the id the client asked for
  std::string owner_key;           // the requesting account's owner key
  std::string recorded_workspace;  // the folder in the session's header
  std::filesystem::path transcript;
  uint64_t transcript_size = 0;  // when the conflict was recorded
  bool folder_missing = false;   // the folder vanished; else another program holds the conversation
};

// The one conflict of a connection; a new one replaces the old, and a reader gets a copy.
class ReadonlyConflictSlot {
 public:
  void record(ReadonlyConflict conflict);
  std::optional<ReadonlyConflict> current() const;
  void clear();

 private:
  std::atomic<std::shared_ptr<const ReadonlyConflict>> conflict_;
};

// A saved session as its opening handler read it.
struct SavedSessionRef {
  std::string_view requested_id;
  const std::filesystem::path& transcript;
  const dovek_session_store::format::SessionMeta& header;
};

// The reply for a saved session whose recorded workspace cannot be used. A vanished folder of a
// session that is the one asked for and belongs to `owner_key` is a read-only conflict (4); a
// vanished folder otherwise is "That session isn't on this machine" (5); any other failure
// answers as the workspace table.
[[nodiscard]] dovek_protocol::v1::Error saved_workspace_error(ReadonlyConflictSlot& slot,
                                                              const workspace::WorkspaceError& error,
                                                              const SavedSessionRef& saved, std::string_view owner_key);

// Records the conflict when the transcript is still a regular file and answers with code 4: the
// vanished-folder sentence, or else that another program holds the conversation. A transcript
// that cannot be examined is not on this machine (5); one that is no regular file is unreadable
// (6); neither records anything.
[[nodiscard]] dovek_protocol::v1::Error readonly_conflict(ReadonlyConflictSlot& slot, const SavedSessionRef& saved,
                                                          std::string_view owner_key, bool folder_missing);

// `saved_workspace_error` and `readonly_conflict`, run on the blocking pool `blocking`: they look
// at the transcript and may read the owner file beside it.
[[nodiscard]] dovek_async::Async<dovek_protocol::v1::Error> explain_saved_workspace(dovek_async::Executor blocking,
                                                                                    ReadonlyConflictSlot& slot,
                                                                                    workspace::WorkspaceError error,
                                                                                    SavedSessionRef saved,
                                                                                    std::string owner_key);
[[nodiscard]] dovek_async::Async<dovek_protocol::v1::Error> explain_readonly_conflict(dovek_async::Executor blocking,
                                                                                      ReadonlyConflictSlot& slot,
                                                                                      SavedSessionRef saved,
                                                                                      std::string owner_key,
                                                                                      bool folder_missing);

}  // namespace dovek_app_server::api
