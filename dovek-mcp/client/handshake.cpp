/*
 * Takes a new connection from its first request to a complete tool list. handshake() races
 * initialize() against a timer, then list_all_tools() against a fresh one, and turns whichever
 * failure comes first into an McpError. The order matters: the listing starts only after the
 * server's initialize result has been accepted and the initialized notification has been
 * confirmed.
 */
#include "dovek-mcp/client/handshake.h"

#include <algorithm>

#include "config/version.h"
#include "dovek-mcp/client/service.h"
#include "dovek-mcp/operation_races.h"
#include "formats/record.h"

namespace dovek_mcp::client {

namespace json = dovek_formats::json;
using dovek_async::Async;
using error::McpError;
using error::ServiceError;

namespace {
constexpr std::string_view kProtocolVersion = "2025-11-25";
// Returns nullopt on success. The shared pointer is taken by value so that the service outlives
// each suspension of the coroutine.
[[nodiscard]] Async<std::optional<ServiceError>> initialize(std::shared_ptr<Service> service) {
  json::Object info{{"name", json::Value("velmora")}, {"version", json::Value(dovek_config::kProgramVersion)}};
  json::Object params{{"protocolVersion", json::Value(kProtocolVersion)},
                      {"capabilities", json::Value(json::Object{})},
                      {"clientInfo", json::Value(std::move(info))}};
  auto op = service->request("initialize", json::Value(std::move(params)));
  auto r = co_await std::move(op);
  if (!r) {
    // The failure as the step it ended reads: the answer awaited, or the answer that came.
    ServiceError e = std::move(r.error());
    // Only the text is rewritten; cause and the authorization flag stay as reported, and cause
    // Other keeps its text too. For an error answer the leading kRpcErrorText is swapped for
    // "JSON-RPC error: ". The min() keeps substr from throwing when the text is shorter than that
    // prefix.
    if (e.cause == ServiceError::Cause::Closed) e.text = "connection closed: initialize response";
    else if (e.cause == ServiceError::Cause::Send)
      e.text = "Send message error " + e.text + ", when send initialize request";
    else if (e.cause == ServiceError::Cause::ErrorAnswer)
      e.text = "JSON-RPC error: " + e.text.substr(std::min(e.text.size(), kRpcErrorText.size()));
    co_return e;
  }
  if (!is_initialize_result(*r))
    co_return ServiceError{"expect initialized result, but received: " + dovek_formats::to_json(*r)};
  // Awaited rather than just sent, so that a notification that fails to go out ends the handshake
  // here instead of surfacing later in the listing.
  auto notifying = service->notify_confirmed("notifications/initialized", /*params=*/std::nullopt);
  if (auto why = co_await std::move(notifying)) {
    why->text = "Send message error " + why->text + ", when send initialized notification";
    co_return why;
  }
  co_return std::nullopt;
}

// Follows the server's cursors page by page, keeping the tools in the order received and
// duplicates as they are. A failure on a later page discards the earlier ones, so a caller never
// gets a partial list.
[[nodiscard]] Async<std::expected<std::vector<Tool>, ServiceError>> list_all_tools(std::shared_ptr<Service> service) {
  std::vector<Tool> tools;
  std::optional<std::string> cursor;
  // Nothing here limits the number of pages; a server that keeps sending cursors is bounded only
  // by the caller's deadline.
  for (;;) {
    std::optional<json::Value> params;
    // The first request carries no params. The test is for presence, so an empty cursor string
    // would still be sent.
    if (cursor) params = json::Value(json::Object{{"cursor", json::Value(*cursor)}});
    auto op = service->request("tools/list", std::move(params));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    auto page = decode_tools_page(*r);
    if (!page) co_return std::unexpected(ServiceError{"invalid tools/list result: " + page.error()});
    for (auto& t : page->tools) tools.push_back(std::move(t));
    if (!page->next_cursor) co_return tools;
    cursor = std::move(page->next_cursor);
  }
}

// The initialize exchange, then the listing, each under its own deadline `secs` from its start.
// Either the tools or the failure.
}  // namespace

Async<std::expected<std::vector<Tool>, McpError>> handshake(const std::string& server, std::shared_ptr<Service> service,
                                                            std::chrono::seconds secs, bool remote) {
  auto fail = [](McpError e) -> std::expected<std::vector<Tool>, McpError> { return std::unexpected(std::move(e)); };
  std::string after = std::to_string(secs.count()) + "s";
  {
    // The outer optional says whether initialize() finished, the inner one whether it failed.
    // Reading *init is valid only once the timer is known not to have won.
    std::optional<std::optional<ServiceError>> init;
    auto r = race::first(race::into(initialize(service), init), race::sleep(secs));
    // The index follows the argument order: 1 is the sleep.
    if (co_await std::move(r) == 1) co_return fail(McpError::Handshake{server, "initialize timed out after " + after});
    if (auto& e = *init) {
      // Without the flag, the mapping yields a Handshake error that keeps the text, instead of
      // advice to log in.
      if (!remote) e->authorization_required = false;
      co_return fail(error::map_initialize_error(server, *e));
    }
  }
  // The timer starts anew, so with secs at 30 the whole handshake may take close to 60 seconds.
  std::optional<std::expected<std::vector<Tool>, ServiceError>> listed;
  auto r = race::first(race::into(list_all_tools(service), listed), race::sleep(secs));
  if (co_await std::move(r) == 1) co_return fail(McpError::Handshake{server, "tools/list timed out after " + after});
  if (!*listed) co_return fail(error::map_handshake_error(server, "tools/list", listed->error()));
  co_return std::move(**listed);
}

}  // namespace dovek_mcp::client
