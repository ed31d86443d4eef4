#pragma once

// The desktop application's session servers: the checks made before the terminal trusts one (a
// private folder and socket of this user, a peer of this user, this program's session protocol),
// and attaching to a session that the user chose on one.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/fwd.h"
#include "dovek-client/client.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "velmora-program/error.h"

namespace dovek_chat::program::host::desktop {

inline constexpr std::string_view kNoDirectory = "Desktop endpoint has no directory";
inline constexpr std::string_view kRedirected = "Desktop directory is redirected";
inline constexpr std::string_view kDirectoryNotPrivate = "Desktop directory is not private";
inline constexpr std::string_view kSocketNotPrivate = "Desktop endpoint is not a private socket";
inline constexpr std::string_view kOtherUser = "Desktop server belongs to another user";
inline constexpr std::string_view kNotInitialized = "Desktop did not initialize the connection";
inline constexpr std::string_view kIncompatible = "Desktop uses an incompatible session protocol";

// Nothing listens at the endpoint.
struct NotRunning {};
// The time limit passed before the check was over.
struct TimedOut {};
struct Connected {
  dovek_client::SessionClient client;
  dovek_client::Notifications notifications;
  dovek_protocol::v1::InitializeResponse initialized;
};
using Checked = std::variant<NotRunning, TimedOut, Connected>;

// The whole check, from the first look at the endpoint to the initialize reply, within `limit`.
[[nodiscard]] dovek_async::Async<std::expected<Checked, velmora_program::CliError>> connect_checked(
    std::filesystem::path endpoint, bool interactive, std::chrono::steady_clock::duration limit);

// A session chosen on a desktop server, to attach to again.
struct DesktopTarget {
  // None where desktop sessions cannot be reached.
  std::optional<std::filesystem::path> socket;
  // The installation id of the server the session was chosen on.
  std::string identity;
  // The start, resume or fork request that opens the session.
  dovek_protocol::v1::Request open;
};

struct Attached {
  dovek_client::SessionClient client;
  dovek_client::Notifications notifications;
  dovek_protocol::v1::InitializeResponse initialized;
  dovek_protocol::v1::Response reply;
};

// Connects to the target's server (5 s), checks that it is the one the session was chosen on and
// opens the session there (10 s).
[[nodiscard]] dovek_async::Async<std::expected<Attached, velmora_program::CliError>> attach_session(
    DesktopTarget target);

}  // namespace dovek_chat::program::host::desktop
