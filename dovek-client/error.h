#pragma once

// The one error of a front end's connection to a Dovek server and of its requests. It is copied
// to every request that waits when the connection ends.

#include <cstdint>
#include <string>
#include <string_view>

namespace dovek_client {

// The text of every failure of the socket or of the frame codec.
inline constexpr std::string_view CONNECTION_LOST = "The connection to the Dovek daemon was lost";

class ClientError {
 public:
  enum class Kind : uint8_t {
    Server,      // the server's error reply: its message and code
    Transport,   // the socket or a frame failed
    Closed,      // the server ended the connection between frames, or the client ended it
    Unreadable,  // a server frame this client cannot read
    TooLarge,    // a request over the frame limit, refused before it was queued
  };

  static ClientError server(std::string message, int32_t code) {
    return ClientError(Kind::Server, std::move(message), code);
  }
  static ClientError transport(std::string text = std::string(CONNECTION_LOST)) {
    return ClientError(Kind::Transport, std::move(text), 0);
  }
  static ClientError closed() { return ClientError(Kind::Closed, {}, 0); }
  static ClientError unreadable() { return ClientError(Kind::Unreadable, {}, 0); }
  static ClientError too_large() { return ClientError(Kind::TooLarge, {}, 0); }

  Kind kind() const { return kind_; }
  // The server's message, or a transport error's text; empty for the others.
  const std::string& message() const { return message_; }
  // The protocol's error code of a Server error; 0 for the others.
  int32_t code() const { return code_; }
  // The sentence a front end shows, without a final full stop.
  std::string to_string() const;

  bool operator==(const ClientError&) const = default;

 private:
  ClientError(Kind kind, std::string message, int32_t code) : kind_(kind), message_(std::move(message)), code_(code) {}
  Kind kind_;
  std::string message_;
  int32_t code_;
};

}  // namespace dovek_client
