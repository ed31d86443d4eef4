#pragma once

// MCP streamable HTTP: each outgoing message is one POST to the endpoint; the answer arrives as
// a JSON body or as a stream of server-sent events. The exchanges are tasks of one loop, which
// holds the link's state; no exchange holds a thread while it waits.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dovek-mcp/client/service.h"

namespace dovek_async {
class Loop;
}

namespace dovek_mcp::client {

struct HttpLinkSettings {
  std::string url;
  std::optional<std::string> bearer;
  // Extra headers sent on every request, names as configured.
  std::vector<std::pair<std::string, std::string>> headers;
  // The limit of an initialize exchange: also of the one that begins a new session in place of
  // one the server has forgotten.
  std::chrono::seconds startup{5};
};

// The exchanges run on `loop`, which must last as long as the connection: a loop of the runtime.
std::unique_ptr<Link> http_link(dovek_async::Loop loop, HttpLinkSettings settings);

// Checks the configured headers: a name must be an HTTP token, a value holds no control byte
// other than the tab. A later name equal to an earlier one (ignoring case) replaces it. The
// error's text when one is refused.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, std::string> header_list(
    const std::map<std::string, std::string>& configured);

}  // namespace dovek_mcp::client
