/*
 * Checks the handshake, the frame coding and the joining of messages against bytes written out by
 * hand and against each other. client_frame() and read_frame() are run as a round trip, while
 * refusals use raw bytes that client_frame() would not produce. Results are nested, so an
 * assertion on the outer value asks whether there was an error, and one on the dereferenced value
 * whether a frame or message is complete.
 */
#include "http/websocket.h"

#include <gtest/gtest.h>

namespace dovek_http::websocket {
namespace {

TEST(WebsocketHandshake, AcceptsOnlyTheRightAnswer) {
  // The example of the protocol's own text.
  EXPECT_EQ(accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // A frame directly behind the head must not be counted in head_bytes.
  auto up = read_answer(good + "\x81\x01x", key);
  EXPECT_EQ(up.kind, Answer::Kind::Upgraded);
  EXPECT_EQ(up.head_bytes, good.size());
  // Two bytes short, the head ends in a single CR LF, so the blank line is still to come.
  EXPECT_EQ(read_answer(good.substr(0, good.size() - 2), key).kind, Answer::Kind::Incomplete);
  auto no = read_answer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", key);
  EXPECT_EQ(no.kind, Answer::Kind::Refused);
  EXPECT_EQ(no.status, 401);
  EXPECT_EQ(read_answer("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: wrong\r\n\r\n",
                        key)
                .kind,
            Answer::Kind::Malformed);
  EXPECT_EQ(read_answer("SSH-2.0\r\n\r\n", key).kind, Answer::Kind::Malformed);
  EXPECT_EQ(read_answer(std::string(17 * 1024, 'a'), key).kind, Answer::Kind::Malformed);
  const std::string req = upgrade_request("h:1", "/p?q", key, {{"Authorization", "Bearer t"}});
  EXPECT_EQ(req,
            "GET /p?q HTTP/1.1\r\nHost: h:1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                key + "\r\nAuthorization: Bearer t\r\n\r\n");
}

TEST(WebsocketFrames, RoundTripAtEveryLengthForm) {
  // Both sides of each change of length form: 125 is the last one-byte length, 126 and 65535 bound
  // the two-byte form and 65536 is the first to need eight bytes.
  for (size_t n : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    std::string payload(n, 'x');
    std::string wire = client_frame(Opcode::Text, payload, "\x01\x02\x03\x04");
    // One byte short is incomplete, not an error; for the empty payload the missing byte belongs
    // to the mask.
    EXPECT_FALSE(*read_frame(wire.substr(0, wire.size() - 1), 1 << 20)) << n;
    auto f = read_frame(wire, 1 << 20);
    ASSERT_TRUE(f && *f) << n;
    EXPECT_EQ((*f)->second, wire.size());
    EXPECT_TRUE((*f)->first.masked);
    EXPECT_EQ((*f)->first.payload, payload);
  }
}

TEST(WebsocketFrames, RefusesWhatTheProtocolForbids) {
  // Explicit lengths keep the NUL bytes in these strings. The fourth is a ping of 126 bytes, one
  // over the control limit, and the last sets the top bit of a 64-bit length.
  for (std::string bad : {std::string("\xc1\x00", 2) /* reserved bit */, std::string("\x83\x00", 2) /* opcode 3 */,
                          std::string("\x09\x00", 2) /* fragmented ping */, std::string("\x89\x7e\x00\x7e", 4),
                          std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10)})
    EXPECT_FALSE(read_frame(bad, 1 << 20)) << bad.size();
  // The head announces 0x0100 = 256 bytes against a limit of 255 and is refused though no payload
  // follows.
  EXPECT_FALSE(read_frame(std::string("\x82\x7e\x01\x00", 4), 255));
}

TEST(WebsocketMessages, JoinFragmentsAndCheckText) {
  MessageReader r(16);
  auto frame = [](bool fin, Opcode op, std::string p) { return Frame{fin, op, false, std::move(p)}; };
  EXPECT_FALSE(*r.take(frame(false, Opcode::Text, "he")));
  auto ping = r.take(frame(true, Opcode::Ping, "p"));  // control frames may come between fragments
  EXPECT_EQ((*ping)->kind, MessageReader::Message::Kind::Ping);
  auto text = r.take(frame(true, Opcode::Continuation, "llo"));
  EXPECT_EQ((*text)->data, "hello");
  // "llo" closed the message, so there is nothing left to continue.
  EXPECT_FALSE(r.take(frame(true, Opcode::Continuation, "x")));
  // 0xC3 opens a two-byte character, which "(" cannot complete.
  EXPECT_FALSE(MessageReader(16).take(frame(true, Opcode::Text, "\xc3(")));
  EXPECT_FALSE(MessageReader(4).take(frame(true, Opcode::Binary, "12345")));
  EXPECT_FALSE(MessageReader(16).take(Frame{true, Opcode::Text, true, "x"}));
  EXPECT_FALSE(MessageReader(16).take(frame(true, Opcode::Close, "\x03")));
  MessageReader two(16);
  EXPECT_FALSE(*two.take(frame(false, Opcode::Binary, "a")));
  EXPECT_FALSE(two.take(frame(true, Opcode::Text, "b")));
}

// A close frame's status is one a peer may send; its reason is UTF-8.
TEST(WebsocketMessages, TakeOnlyCloseCodesAPeerMaySend) {
  struct Row {
    std::string payload;
    bool taken;
  };
  // The status is read high byte first: 0x03 0xE8 is 3 * 256 + 232 = 1000. The rows sit on both
  // sides of the edges of the allowed ranges.
  const Row rows[] = {
      {"", true},
      {"\x03\xe8", true},                   // 1000
      {"\x03\xe9going away", true},         // 1001 with a reason
      {"\x03\xf3", true},                   // 1011
      {"\x03\xf6", true},                   // 1014
      {"\x0b\xb8", true},                   // 3000
      {"\x13\x87", true},                   // 4999
      {std::string("\x00\x00", 2), false},  // 0
      {"\x03\xe7", false},                  // 999
      {"\x03\xec", false},                  // 1004
      {"\x03\xed", false},                  // 1005: no status, never on the wire
      {"\x03\xee", false},                  // 1006: closed without a frame, never on the wire
      {"\x03\xf7", false},                  // 1015
      {"\x0b\xb7", false},                  // 2999
      {"\x13\x88", false},                  // 5000
      {"\xff\xff", false},
      {"\x03\xe8\xc3(", false},  // 1000 with a reason that is not UTF-8
  };
  for (const Row& row : rows) {
    // A new reader for each row, so no row depends on the one before.
    auto got = MessageReader(16).take(Frame{true, Opcode::Close, false, row.payload});
    EXPECT_EQ(got.has_value(), row.taken) << testing::PrintToString(row.payload);
    if (got && row.taken) {
      // The status bytes stay at the front of the data handed on.
      EXPECT_EQ((*got)->data, row.payload);
    }
  }
}

}  // namespace
}  // namespace dovek_http::websocket
