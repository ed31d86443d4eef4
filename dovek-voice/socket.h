#pragma once

// The websocket to the voice service: its URL from the service's base URL, the upgrade with the
// account's token within 15 seconds, and the messages of a running call. A socket is used by one
// task at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-voice/event.h"

namespace dovek_voice::socket {

// The websocket URL for `service_url` (http becomes ws, https wss) with the path /v1/voice/ws
// and the query voice_id and client_tasks; BadServiceUrl when there is none.
[[nodiscard]] std::expected<std::string, call::StartError> socket_url(std::string_view service_url,
                                                                      std::string_view voice_id);

// A connection attempt that failed: the HTTP status when the service answered the upgrade with
// one, else what went wrong.
struct ConnectFailure {
  std::optional<int> status;
  std::string error;
};
// The start error of a failed attempt; failures without an HTTP answer are logged at debug.
call::StartError refused(const ConnectFailure& failure);

// One message of a running call.
struct Incoming {
  enum class Kind : uint8_t {
    Text,   // `text` holds it
    Other,  // binary, ping or pong: nothing for the call
    Close,  // the service closed (its close frame is answered)
    Lost,   // the stream ended or failed
  };
  Kind kind = Kind::Lost;
  std::string text;
};

class Socket {
 public:
  struct Impl;
  explicit Socket(std::unique_ptr<Impl> impl);
  ~Socket();  // the connection closes, without a close frame unless one was sent
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Takes what the connection holds now without waiting; whether a message is there.
  bool poll();
  // The next message, once `poll` said one is there or `readable` completed.
  Incoming take();
  // Completes when a message is there; cancelling it loses nothing.
  [[nodiscard]] dovek_async::Async<void> readable();
  // One text frame, written whole; false when it could not be.
  [[nodiscard]] dovek_async::Async<bool> send_text(std::string text);
  // A close frame without status or reason (once; nothing when one was sent already).
  [[nodiscard]] dovek_async::Async<bool> send_close();

 private:
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::chrono::seconds kConnectLimit{15};

// The open socket, or why there is none. Plain ws is opened only to this machine: the token
// never crosses the network in the clear.
[[nodiscard]] dovek_async::Async<std::expected<std::unique_ptr<Socket>, call::StartError>> connect(
    std::string service_url, std::string voice_id, std::string token, dovek_async::Executor blocking,
    std::chrono::steady_clock::duration limit = kConnectLimit);

}  // namespace dovek_voice::socket
