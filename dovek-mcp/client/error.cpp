/*
 * Builds the client's errors and turns them into text. An McpError holds exactly one failure case
 * in a variant, and message() and debug() each visit it with one lambda per case, the first for
 * readers and the second for diagnostics. The three map functions at the end turn a protocol-level
 * ServiceError into such a case. They test the authorization flag before anything else, so a login
 * problem keeps its own case whichever step it ended.
 */
#include "dovek-mcp/client/error.h"

#include "text/debug.h"

namespace dovek_mcp::client::error {

namespace {
// Merges the lambdas' call operators into one overload set for std::visit. No catch-all lambda is
// passed below, so a new alternative in Value does not compile until both message() and debug()
// handle it.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the base classes from the lambdas, whose types have no names to write out.
template <class... F>
Overload(F...) -> Overload<F...>;

// Quotes a field for debug() only; message() puts fields in as they are.
std::string q(const std::string& s) { return dovek_text::debug_quoted(s); }
}  // namespace

// These constructors are not explicit, so a function returning McpError can return a bare case
// such as Rpc{...}, as the map functions do.
McpError::McpError(Spawn v) : value_(std::move(v)) {}
McpError::McpError(InvalidName v) : value_(std::move(v)) {}
McpError::McpError(Handshake v) : value_(std::move(v)) {}
McpError::McpError(Rpc v) : value_(std::move(v)) {}
McpError::McpError(AuthenticationRequired v) : value_(std::move(v)) {}
McpError::McpError(StaticAuthenticationRejected v) : value_(std::move(v)) {}
McpError::McpError(AuthenticationRejected v) : value_(std::move(v)) {}
McpError::McpError(OAuthRefresh v) : value_(std::move(v)) {}
McpError::McpError(ManagedInterrupted v) : value_(std::move(v)) {}
McpError::McpError(Cancelled v) : value_(std::move(v)) {}
McpError::McpError(Timeout v) : value_(std::move(v)) {}
McpError::McpError(Shutdown v) : value_(std::move(v)) {}
McpError::McpError(Closed v) : value_(std::move(v)) {}
McpError::McpError(const McpError&) = default;
// A moved-from error still holds the same case, but its strings are unspecified, so its text
// should not be read.
McpError::McpError(McpError&&) noexcept = default;
McpError& McpError::operator=(const McpError&) = default;
McpError& McpError::operator=(McpError&&) noexcept = default;
McpError::~McpError() = default;

// Names and messages go in unescaped, so a quote inside a name appears as it is. The tests compare
// these sentences character for character; a change of wording has to be made there too.
std::string McpError::message() const {
  return std::visit(
      Overload{
          [](const Spawn& e) { return "failed to spawn MCP server '" + e.server + "': " + e.source.message(); },
          [](const InvalidName& e) { return "invalid MCP server name '" + e.server + "': " + e.message; },
          [](const Handshake& e) { return "MCP server '" + e.server + "' handshake failed: " + e.message; },
          [](const Rpc& e) { return "MCP server '" + e.server + "' rpc error for '" + e.tool + "': " + e.message; },
          [](const AuthenticationRequired& e) {
            // The name appears a second time inside the command, so for server "docs" the reader
            // can copy `velmora mcp login docs` whole.
            return "MCP server '" + e.server + "' requires authentication. Run `velmora mcp login " + e.server +
                   "` or authenticate from `/mcp`.";
          },
          [](const StaticAuthenticationRejected& e) {
            return "MCP server '" + e.server +
                   "' rejected its configured bearer credential; update the static bearer configuration and "
                   "restart velmora";
          },
          [](const AuthenticationRejected& e) {
            return "MCP server '" + e.server +
                   "' rejected its configured authentication; review the server configuration and restart velmora";
          },
          [](const OAuthRefresh& e) { return "MCP server '" + e.server + "' OAuth refresh failed; retry later"; },
          [](const ManagedInterrupted& e) {
            // The call may already have taken effect on the server, so the sentence itself tells
            // the model not to repeat it.
            return "Managed MCP call to '" + e.server + "'/'" + e.tool + "' interrupted: " + e.reason +
                   "; delivery may be partial or unknown, do not automatically retry";
          },
          [](const Cancelled& e) { return "MCP call to '" + e.server + "'/'" + e.tool + "' cancelled"; },
          [](const Timeout& e) {
            return "MCP call to '" + e.server + "'/'" + e.tool + "' timed out after " + std::to_string(e.secs) + "s";
          },
          [](const Shutdown& e) {
            return "MCP server '" + e.server + "' cleanup failed: " + e.message +
                   "; delivery may be partial or unknown";
          },
          [](const Closed& e) { return "MCP client for '" + e.server + "' is closed"; },
      },
      value_);
}

// Strings are quoted through q() while the number of seconds stays bare. The source of a Spawn is
// shown as its message text, not as a nested structure.
std::string McpError::debug() const {
  return std::visit(
      Overload{
          [](const Spawn& e) { return "Spawn { server: " + q(e.server) + ", source: " + q(e.source.message()) + " }"; },
          [](const InvalidName& e) {
            return "InvalidName { server: " + q(e.server) + ", message: " + q(e.message) + " }";
          },
          [](const Handshake& e) { return "Handshake { server: " + q(e.server) + ", message: " + q(e.message) + " }"; },
          [](const Rpc& e) {
            return "Rpc { server: " + q(e.server) + ", tool: " + q(e.tool) + ", message: " + q(e.message) + " }";
          },
          [](const AuthenticationRequired& e) { return "AuthenticationRequired { server: " + q(e.server) + " }"; },
          [](const StaticAuthenticationRejected& e) {
            return "StaticAuthenticationRejected { server: " + q(e.server) + " }";
          },
          [](const AuthenticationRejected& e) { return "AuthenticationRejected { server: " + q(e.server) + " }"; },
          [](const OAuthRefresh& e) { return "OAuthRefresh { server: " + q(e.server) + " }"; },
          [](const ManagedInterrupted& e) {
            return "ManagedInterrupted { server: " + q(e.server) + ", tool: " + q(e.tool) + ", reason: " + q(e.reason) +
                   " }";
          },
          [](const Cancelled& e) { return "Cancelled { server: " + q(e.server) + ", tool: " + q(e.tool) + " }"; },
          [](const Timeout& e) {
            return "Timeout { server: " + q(e.server) + ", tool: " + q(e.tool) + ", secs: " + std::to_string(e.secs) +
                   " }";
          },
          [](const Shutdown& e) { return "Shutdown { server: " + q(e.server) + ", message: " + q(e.message) + " }"; },
          [](const Closed& e) { return "Closed { server: " + q(e.server) + " }"; },
      },
      value_);
}

// With the flag set, the tool name and e.text are dropped and only the server name survives.
// e.cause is read by none of the three map functions, so a caller that needs it must look before
// mapping.
McpError map_call_error(std::string_view server, std::string_view tool, const ServiceError& e) {
  if (e.authorization_required) return McpError::AuthenticationRequired{std::string(server)};
  return McpError::Rpc{std::string(server), std::string(tool), e.text};
}

// The phase becomes part of the message: "tools/list" with the text "nope" is stored as
// "tools/list failed: nope", and message() puts the server name and "handshake failed: " before
// it.
McpError map_handshake_error(std::string_view server, std::string_view phase, const ServiceError& e) {
  if (e.authorization_required) return McpError::AuthenticationRequired{std::string(server)};
  return McpError::Handshake{std::string(server), std::string(phase) + " failed: " + e.text};
}

// Has no phase argument: the initialize step always reads "serve failed: ".
McpError map_initialize_error(std::string_view server, const ServiceError& e) {
  if (e.authorization_required) return McpError::AuthenticationRequired{std::string(server)};
  return McpError::Handshake{std::string(server), "serve failed: " + e.text};
}

}  // namespace dovek_mcp::client::error
