#pragma once

// The checks of a resume request once it has been matched to a loaded session.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/format/header.h"

namespace dovek_app_server::subscribers {
class Subscribers;
}
namespace dovek_app_server::workspace {
struct WorkspaceError;
}
namespace dovek_app_server::api {
class ReadonlyConflictSlot;
}

namespace dovek_app_server::api {

namespace resume {

inline constexpr const char* kBackendFixed =
    "This live session belongs to an external agent; its backend cannot be changed";

// What the checks read of the matched session.
struct Target {
  dovek_protocol::v1::Backend backend{};  // the backend kind of its current settings
  std::string_view workspace;             // its workspace folder
  const subscribers::Subscribers& subscribers;
};

// The request names a backend kind other than the session's.
bool backend_differs(std::optional<dovek_protocol::v1::Backend> requested, dovek_protocol::v1::Backend current);
// The request names a workspace whose text is not the session's, byte for byte.
bool workspace_differs(const std::optional<std::string>& requested, std::string_view current);

// The backend check, then the workspace check, then the viewer check; the first that fails
// gives the reply. A request without the field a check reads passes that check.
[[nodiscard]] std::expected<void, dovek_protocol::v1::Error> check(
    const dovek_protocol::v1::ThreadResumeRequest& request, const Target& session);

// A saved session as it was opened from disk.
struct OpenedSaved {
  std::string requested_id;
  std::filesystem::path transcript;
  dovek_session_store::format::SessionMeta header;
};

// The loaded session about to be resumed, and the connection resuming it.
class FolderTarget {
 public:
  virtual ~FolderTarget() = default;
  // The session's recorded folder through the workspace.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::filesystem::path, workspace::WorkspaceError>>
  resolve_folder() = 0;
  // Detaches the connection when its installed thread is this very session.
  virtual dovek_async::Async<void> detach_if_installed() = 0;
  // The saved session behind it, or none when it cannot be opened.
  [[nodiscard]] virtual std::optional<OpenedSaved> open_saved() = 0;
  // The owner key of the account the session is resumed under.
  virtual std::string owner_key() const = 0;
};

// The session's folder must still resolve. A folder refused for another reason answers as the
// workspace table; a vanished one detaches the connection from the session and is explained from
// the saved session (a read-only conflict recorded in `slot`, or "not on this machine"), looked
// into on the blocking pool `blocking`.
[[nodiscard]] dovek_async::Async<std::expected<void, dovek_protocol::v1::Error>> check_resume_folder(
    FolderTarget& session, ReadonlyConflictSlot& slot, dovek_async::Executor blocking);

}  // namespace resume

namespace client {

// The request carries a viewer token and the session's subscribers do not let it reconnect.
bool refuses_reconnect(const std::optional<std::string>& viewer_token, const subscribers::Subscribers& subscribers);

}  // namespace client

}  // namespace dovek_app_server::api
