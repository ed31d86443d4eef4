#pragma once

// The websocket protocol (RFC 6455) without its transport: the client's upgrade request and the
// check of its answer, and frames in both directions. Whoever owns the connection moves the
// bytes; this keeps no socket. No extension or sub-protocol is ever offered, so frames carry
// no reserved bits.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovek_http::websocket {

// The client's upgrade request for `target` (path and query) on `host` (with its port when the
// URL names one), with `key` (the base64 of 16 random bytes) and `extra` headers after the
// standard ones.
std::string upgrade_request(std::string_view host, std::string_view target, std::string_view key,
                            const std::vector<std::pair<std::string, std::string>>& extra);

// The Sec-WebSocket-Accept value that answers `key`.
std::string accept_for(std::string_view key);

// What the answer to an upgrade said, once its head has arrived.
struct Answer {
  enum class Kind : uint8_t { Incomplete, Upgraded, Refused, Malformed };
  Kind kind = Kind::Incomplete;
  int status = 0;         // the HTTP status, when one was read
  size_t head_bytes = 0;  // the head's length, blank line included; frames may follow it
};
// Reads the answer's head from `received` (all bytes so far): 101 with the upgrade headers and
// the accept value of `key` is Upgraded; any other status Refused; a wrong accept value, missing
// upgrade headers or a broken head Malformed. A head longer than 16 KiB is Malformed.
Answer read_answer(std::string_view received, std::string_view key);

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// One frame as sent by a client: masked with `mask` (four bytes).
std::string client_frame(Opcode op, std::string_view payload, const std::string& mask);

// One frame read off the wire.
struct Frame {
  bool fin = true;
  Opcode op = Opcode::Text;
  bool masked = false;
  std::string payload;  // unmasked
};
struct FrameError {
  std::string text;
};
// The frame at the start of `bytes`, and how many bytes it took; none while it is incomplete.
// Reserved bits, unknown opcodes, a fragmented or long control frame, or a payload over
// `max_payload` are errors.
[[nodiscard]] std::expected<std::optional<std::pair<Frame, size_t>>, FrameError> read_frame(std::string_view bytes,
                                                                                            uint64_t max_payload);

// Joins the frames of messages and answers control frames, for the reading side of a client.
class MessageReader {
 public:
  struct Message {
    enum class Kind : uint8_t { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    std::string data;  // a text is valid UTF-8; a close frame's payload as sent
  };
  explicit MessageReader(uint64_t max_message) : max_(max_message) {}
  // Takes the next frame; a message once its last frame has arrived. Server frames must not be
  // masked.
  [[nodiscard]] std::expected<std::optional<Message>, FrameError> take(Frame frame);

 private:
  uint64_t max_;
  std::optional<Opcode> open_;  // the opcode of a message whose frames are still coming
  std::string partial_;
};

}  // namespace dovek_http::websocket
