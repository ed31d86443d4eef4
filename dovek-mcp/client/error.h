#pragma once

// Every failure of the MCP client, from starting a server to one tool call, with the sentence
// shown to people and to the model.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fs/io_error.h"

namespace dovek_mcp::client::error {

// A failure of one request on a running connection, as the protocol layer reports it.
struct ServiceError {
  std::string text;
  // The server answered with an authorization challenge (only remote transports can).
  bool authorization_required = false;
  // What ended the request: the end of the connection, the server's JSON-RPC error answer, a
  // request that did not get through to the server, or anything else.
  enum class Cause : uint8_t { Other, Closed, ErrorAnswer, Send } cause = Cause::Other;
};

class McpError {
 public:
  struct Spawn {
    std::string server;
    dovek_fs::io::IoError source;
  };
  struct InvalidName {
    std::string server, message;
  };
  struct Handshake {
    std::string server, message;
  };
  struct Rpc {
    std::string server, tool, message;
  };
  struct AuthenticationRequired {
    std::string server;
  };
  struct StaticAuthenticationRejected {
    std::string server;
  };
  struct AuthenticationRejected {
    std::string server;
  };
  struct OAuthRefresh {
    std::string server;
  };
  struct ManagedInterrupted {
    std::string server, tool, reason;
  };
  struct Cancelled {
    std::string server, tool;
  };
  struct Timeout {
    std::string server, tool;
    uint64_t secs = 0;
  };
  struct Shutdown {
    std::string server, message;
  };
  struct Closed {
    std::string server;
  };
  using Value =
      std::variant<Spawn, InvalidName, Handshake, Rpc, AuthenticationRequired, StaticAuthenticationRejected,
                   AuthenticationRejected, OAuthRefresh, ManagedInterrupted, Cancelled, Timeout, Shutdown, Closed>;

  // One constructor per case and the copy and move members, all compiled once in error.cpp, so
  // that code passing errors around does not instantiate the variant's members itself.
  McpError(Spawn v);
  McpError(InvalidName v);
  McpError(Handshake v);
  McpError(Rpc v);
  McpError(AuthenticationRequired v);
  McpError(StaticAuthenticationRejected v);
  McpError(AuthenticationRejected v);
  McpError(OAuthRefresh v);
  McpError(ManagedInterrupted v);
  McpError(Cancelled v);
  McpError(Timeout v);
  McpError(Shutdown v);
  McpError(Closed v);
  McpError(const McpError&);
  McpError(McpError&&) noexcept;
  McpError& operator=(const McpError&);
  McpError& operator=(McpError&&) noexcept;
  ~McpError();

  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  // The sentence shown to people and to the model.
  std::string message() const;
  // The variant's name and its fields by name.
  std::string debug() const;

 private:
  Value value_;
};

[[nodiscard]] McpError map_call_error(std::string_view server, std::string_view tool, const ServiceError& e);
[[nodiscard]] McpError map_handshake_error(std::string_view server, std::string_view phase, const ServiceError& e);
[[nodiscard]] McpError map_initialize_error(std::string_view server, const ServiceError& e);

}  // namespace dovek_mcp::client::error
