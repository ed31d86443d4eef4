#pragma once

// Pages of the saved sessions a server holds.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-client/client.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/server_session/state.h"

namespace dovek_tui::server_session::sessions {

inline constexpr std::string_view kNotListed = "The Dovek server did not list the sessions";

struct Page {
  std::vector<dovek_protocol::v1::SessionSummary> sessions;
  std::optional<std::string> next_cursor;  // none on the last page
};

// The page before `before` (the first page without it).
[[nodiscard]] dovek_async::Async<std::expected<Page, ServerTurnError>> list_page(dovek_client::SessionClient client,
                                                                                 std::optional<std::string> before);

}  // namespace dovek_tui::server_session::sessions
