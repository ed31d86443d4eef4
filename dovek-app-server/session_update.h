#pragma once

// Changes to one saved session: its title, its filing under a project, its unread marker, its
// archive mark, or its deletion. Overlay changes are made under the session's metadata lock, so
// a concurrent holder of that lock loses nothing. Blocking file work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/read.h"

namespace dovek_app_server::session_update {

using dovek_session_store::read::ReadError;

struct Title {
  std::string text;
};
struct File {
  std::optional<std::string> project_id;  // none: filed under no project
};
struct ClearFiling {};
struct MarkRead {
  std::string turn_id;
};
struct Archive {};
struct Delete {};
using SessionChange = std::variant<Title, File, ClearFiling, MarkRead, Archive, Delete>;

[[nodiscard]] std::expected<dovek_protocol::v1::SessionUpdateResponse, ReadError> apply(
    const std::filesystem::path& state_root, std::string_view account, std::string_view session_id,
    const SessionChange& change);

// A change asked for without a server (the command line's native boundary).
struct BoundaryRequest {
  std::filesystem::path state_root;
  std::string account;
  std::string session_id;
  std::optional<SessionChange> change;
};
// `apply`; "missing session change" when the request names none.
[[nodiscard]] std::expected<dovek_protocol::v1::SessionUpdateResponse, ReadError> update(
    const BoundaryRequest& request);

// The change a client's request names; none when it names none.
std::optional<SessionChange> from_request(const dovek_protocol::v1::SessionChangeRequest& request);

// A client's change, with the store's refusals turned into sentences for people: "session change
// is missing" (3) when it names none; "Close this session on its machine before deleting it" (4);
// "That session or title is not valid" (3); "That project no longer exists" (3); "This session's
// saved data could not be read" (6) for any other invalid data; other read errors by their kind.
[[nodiscard]] std::expected<dovek_protocol::v1::SessionUpdateResponse, dovek_protocol::v1::Error> change_for_client(
    const std::filesystem::path& state_root, std::string_view account,
    const dovek_protocol::v1::SessionChangeRequest& request);

}  // namespace dovek_app_server::session_update
