#pragma once

// Starting a thread and resuming a saved one: the engine's session is made (fresh, or from its
// transcript), loaded, entered into the hub and the calling connection attached to it. A resume
// of a session the hub already holds attaches to it instead; the hub's lifecycle lock is held
// from the lookup to the attachment, so one saved session is never loaded twice.

#include <expected>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::backend {
class SettingsRules;
}
namespace dovek_app_server::api {

class AppServer;

namespace threads {

inline constexpr const char* kUnknownProfile = "Unknown session profile";
inline constexpr const char* kUnknownMode = "unknown session mode";
inline constexpr const char* kUnsupportedPermission = "Unsupported Velmora permission mode";
inline constexpr const char* kModelGone = "That model is no longer available on this device. Choose another model.";
inline constexpr const char* kBackendMismatch = "The requested backend does not match this saved Velmora session";
inline constexpr const char* kOpenedElsewhere = "Session opened in another viewer";
inline constexpr const char* kPresenceUnreadable =
    "Whether another Velmora process has that session open could not be read";
inline constexpr const char* kClearDuringTurn = "Clear the session once the running turn ends";
inline constexpr const char* kClearDuringCloudTask = "Clear the session once its cloud task ends";
inline constexpr const char* kContinueElsewhere = "Only an interactive client may continue a session in another folder";
inline constexpr const char* kSideNeedsOwnConnection =
    "Open the side conversation on a connection of its own; this one is its main session's only viewer";

using ThreadReply = std::expected<dovek_protocol::v1::ThreadInfo, dovek_protocol::v1::Error>;

// The rules a client's effort and serving mode pass at a start: taken as asked.
const backend::SettingsRules& client_rules();
// The token a session of `account` talks with; empty for a keyless one.
[[nodiscard]] dovek_async::Async<std::expected<std::string, dovek_protocol::v1::Error>> session_token(
    const AppServer& app, std::string account);

[[nodiscard]] dovek_async::Async<ThreadReply> start_thread(std::shared_ptr<AppServer> app,
                                                           dovek_protocol::v1::ThreadStartRequest request);
// Replaces the viewed thread by a fresh session of the same model, provider and folder; the old
// one is unloaded once nobody watches it.
[[nodiscard]] dovek_async::Async<ThreadReply> clear_thread(std::shared_ptr<AppServer> app,
                                                           dovek_protocol::v1::ThreadClearRequest request);
[[nodiscard]] dovek_async::Async<ThreadReply> resume_thread(std::shared_ptr<AppServer> app,
                                                            dovek_protocol::v1::ThreadResumeRequest request);

}  // namespace threads
}  // namespace dovek_app_server::api
