#pragma once

// MCP streamable HTTP: each outgoing message is one POST to the endpoint; the answer arrives as
// a JSON body or as a stream of server-sent events.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-mcp/client/service.h"

namespace dovek_mcp::client {

struct HttpLinkSettings {
  std::string url;
  std::optional<std::string> bearer;
  // Extra headers sent on every request, names as configured.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The posts run on `blocking`.
std::unique_ptr<Link> http_link(dovek_async::Executor blocking, HttpLinkSettings settings);

// Checks the configured headers: a name must be an HTTP token, a value holds no control byte
// other than the tab. A later name equal to an earlier one (ignoring case) replaces it. The
// error's text when one is refused.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, std::string> header_list(
    const std::map<std::string, std::string>& configured);

}  // namespace dovek_mcp::client
