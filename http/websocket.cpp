/*
 * Writes and parses the bytes of a client's websocket connection, leaving the buffering to the
 * caller. The handshake comes first: read_answer() starts again from the beginning of everything
 * received until the head is complete, and its head_bytes tells where frames begin. From there
 * read_frame() decodes one frame at the front of the buffer and returns how many bytes to drop
 * before the next call. Each frame then goes to MessageReader::take(), where the only state lives:
 * the opcode of the open message and the data joined so far. A success holding an empty optional
 * means that more input is needed, not that something failed.
 */
#include "http/websocket.h"

#include "formats/base64.h"
#include "formats/digest.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_http::websocket {

namespace {

constexpr size_t kMaxHead = 16 * 1024;
// RFC 6455 fixes this string; both ends append it to the key before hashing.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The protocol puts the control opcodes in the upper half of the four-bit range.
bool is_control(Opcode op) { return static_cast<uint8_t>(op) >= 8; }

// A status a close frame may carry on the wire: the defined ones, less those kept for local use
// (1005, 1006 and 1015) or never assigned (1004, 1016 to 2999), and the ranges for libraries and
// applications (3000 to 4999).
bool sendable_close_code(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// Looks for the token among the comma-separated elements, as in "keep-alive, Upgrade". Elements
// must match whole after trimming, in any case of letters.
bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = dovek_text::trim_space_and_tab(value.substr(0, comma));
    if (dovek_text::iequals_ascii(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string upgrade_request(std::string_view host, std::string_view target, std::string_view key,
                            const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out;
  out.append("GET ").append(target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host).append("\r\n");
  out.append("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
  out.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  for (const auto& [name, value] : extra) out.append(name).append(": ").append(value).append("\r\n");
  out.append("\r\n");
  return out;
}

std::string accept_for(std::string_view key) {
  std::string joined(key);
  joined.append(kGuid);
  // Base64 is taken over the 20 raw bytes of the digest, not over its hex text, which gives 28
  // characters.
  return dovek_formats::base64::encode(dovek_formats::sha1_bytes(joined));
}

Answer read_answer(std::string_view received, std::string_view key) {
  Answer out;
  size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Without this limit a peer that never ends its head would keep the answer Incomplete for as
    // long as it sends. Exactly 16 KiB without an end still waits; one byte more is Malformed.
    if (received.size() > kMaxHead) out.kind = Answer::Kind::Malformed;
    return out;
  }
  if (end + 4 > kMaxHead) {
    out.kind = Answer::Kind::Malformed;
    return out;
  }
  out.head_bytes = end + 4;
  // The cut leaves off the CR LF of the last line as well, so the searches below find no line end
  // there and take npos to mean "up to the end".
  std::string_view head = received.substr(0, end);
  size_t line_end = head.find("\r\n");
  // Twelve characters is the shortest status line: "HTTP/1.1" fills 0 to 7, the space is at 8 and
  // the three digits are at 9 to 11.
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 101 Switching Protocols"
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    out.kind = Answer::Kind::Malformed;
    return out;
  }
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (status_line[i] < '0' || status_line[i] > '9') {
      out.kind = Answer::Kind::Malformed;
      return out;
    }
    status = status * 10 + (status_line[i] - '0');
  }
  // Keeps a longer number such as "1010" from being read as 101.
  if (status_line.size() > 12 && status_line[12] != ' ') {
    out.kind = Answer::Kind::Malformed;
    return out;
  }
  out.status = status;
  if (status != 101) {
    out.kind = Answer::Kind::Refused;
    return out;
  }
  bool upgrade = false, connection = false, accepted = false;
  // Compared exactly, unlike the other two values, since upper and lower case differ in base64.
  const std::string expected = accept_for(key);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    size_t next = rest.find("\r\n");
    std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      out.kind = Answer::Kind::Malformed;
      return out;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = dovek_text::trim_space_and_tab(line.substr(colon + 1));
    if (dovek_text::iequals_ascii(name, "Upgrade")) upgrade = dovek_text::iequals_ascii(value, "websocket");
    else if (dovek_text::iequals_ascii(name, "Connection")) connection = header_has_token(value, "upgrade");
    else if (dovek_text::iequals_ascii(name, "Sec-WebSocket-Accept")) accepted = value == expected;
  }
  out.kind = upgrade && connection && accepted ? Answer::Kind::Upgraded : Answer::Kind::Malformed;
  return out;
}

std::string client_frame(Opcode op, std::string_view payload, const std::string& mask) {
  std::string out;
  // 14 is the largest head: 2 bytes, 8 of extended length and 4 of mask.
  out.reserve(payload.size() + 14);
  // The high bit marks a final frame, so every call sends a complete message or control frame.
  out.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(op)));
  const uint64_t n = payload.size();
  // The length takes the shortest of three forms, high byte first, with 0x80 marking the payload
  // as masked. A payload of 300 bytes gives 0xFE, 0x01, 0x2C.
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(mask, 0, 4);
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

[[nodiscard]] std::expected<std::optional<std::pair<Frame, size_t>>, FrameError> read_frame(std::string_view bytes,
                                                                                            uint64_t max_payload) {
  using Out = std::optional<std::pair<Frame, size_t>>;
  // Every check below runs as soon as its bytes are there, so a forbidden or oversized frame is
  // refused from its head, before its payload has arrived.
  if (bytes.size() < 2) return Out();
  const auto b0 = static_cast<uint8_t>(bytes[0]);
  const auto b1 = static_cast<uint8_t>(bytes[1]);
  if (b0 & 0x70) return std::unexpected(FrameError{"reserved bits set"});
  const uint8_t code = b0 & 0x0F;
  // Leaves 0 to 2 and 8 to 10, so the cast to Opcode below always gives a named value.
  if (code > 2 && (code < 8 || code > 10)) return std::unexpected(FrameError{"unknown opcode"});
  Frame f;
  f.fin = (b0 & 0x80) != 0;
  f.op = static_cast<Opcode>(code);
  f.masked = (b1 & 0x80) != 0;
  uint64_t n = b1 & 0x7F;
  size_t at = 2;
  if (n == 126) {
    if (bytes.size() < 4) return Out();
    n = (uint64_t{static_cast<uint8_t>(bytes[2])} << 8) | static_cast<uint8_t>(bytes[3]);
    at = 4;
  } else if (n == 127) {
    if (bytes.size() < 10) return Out();
    n = 0;
    for (size_t i = 2; i < 10; ++i) n = (n << 8) | static_cast<uint8_t>(bytes[i]);
    if (n >> 63) return std::unexpected(FrameError{"frame length out of range"});
    at = 10;
  }
  // The limit of 125 also shuts out both extended length forms for control frames.
  if (is_control(f.op) && (!f.fin || n > 125)) return std::unexpected(FrameError{"bad control frame"});
  if (n > max_payload) return std::unexpected(FrameError{"message too big"});
  const size_t mask_at = at;
  if (f.masked) at += 4;
  // Written as a subtraction because at + n could wrap for a huge length; the first test keeps the
  // subtraction from going below zero.
  if (bytes.size() < at || bytes.size() - at < n) return Out();
  f.payload.assign(bytes.substr(at, static_cast<size_t>(n)));
  if (f.masked)
    for (size_t i = 0; i < f.payload.size(); ++i)
      f.payload[i] = static_cast<char>(f.payload[i] ^ bytes[mask_at + i % 4]);
  return Out(std::pair<Frame, size_t>{std::move(f), at + static_cast<size_t>(n)});
}

[[nodiscard]] std::expected<std::optional<MessageReader::Message>, FrameError> MessageReader::take(Frame frame) {
  using Out = std::optional<Message>;
  if (frame.masked) return std::unexpected(FrameError{"masked frame from the server"});
  // Control frames return from inside the switch and leave the open message alone, so they may
  // come between its fragments. Data frames break out of it to be joined below.
  switch (frame.op) {
    case Opcode::Ping:
      return Out(Message{Message::Kind::Ping, std::move(frame.payload)});
    case Opcode::Pong:
      return Out(Message{Message::Kind::Pong, std::move(frame.payload)});
    case Opcode::Close:
      // A close payload is either empty or starts with a two-byte status, so a single byte is half
      // a status.
      if (frame.payload.size() == 1) return std::unexpected(FrameError{"bad close frame"});
      if (frame.payload.size() >= 2 &&
          !sendable_close_code(static_cast<uint16_t>((static_cast<uint8_t>(frame.payload[0]) << 8) |
                                                     static_cast<uint8_t>(frame.payload[1]))))
        return std::unexpected(FrameError{"bad close code"});
      if (frame.payload.size() > 2 && !dovek_text::is_valid_utf8(std::string_view(frame.payload).substr(2)))
        return std::unexpected(FrameError{"bad close frame"});
      return Out(Message{Message::Kind::Close, std::move(frame.payload)});
    case Opcode::Continuation:
      if (!open_) return std::unexpected(FrameError{"continuation without a message"});
      break;
    case Opcode::Text:
    case Opcode::Binary:
      if (open_) return std::unexpected(FrameError{"new message inside a fragmented one"});
      open_ = frame.op;
      partial_.clear();
      break;
  }
  // read_frame() limits one frame; this limits the sum of all fragments of a message.
  if (partial_.size() + frame.payload.size() > max_) return std::unexpected(FrameError{"message too big"});
  partial_ += frame.payload;
  if (!frame.fin) return Out();
  // The first frame decides the kind, since the last one of a fragmented message is a
  // Continuation.
  const Opcode op = *open_;
  open_.reset();
  Message m{op == Opcode::Text ? Message::Kind::Text : Message::Kind::Binary, std::move(partial_)};
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  partial_.clear();
  // Checked on the joined text, because a fragment may end in the middle of a character.
  if (m.kind == Message::Kind::Text && !dovek_text::is_valid_utf8(m.data))
    return std::unexpected(FrameError{"text message is not valid UTF-8"});
  return Out(std::move(m));
}

}  // namespace dovek_http::websocket
