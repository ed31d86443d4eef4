/*
 * Checks the frame format from both ends: what the encoder writes, and how the reader treats
 * whole, cut, refused and failing input. Most cases run over memory streams with small chunks to
 * force partial reads, and the last uses a real pipe and a child process.
 */
#include "rpc/frame.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "formats/protobuf_fields.h"

namespace dovek_rpc::ft {
struct Blob {
  std::string data;  // 1, bytes
};
}  // namespace dovek_rpc::ft

DOVEK_DECLARE_MESSAGE(dovek_rpc::ft::Blob);
DOVEK_DEFINE_MESSAGE(dovek_rpc::ft::Blob, "Blob", field<&dovek_rpc::ft::Blob::data, Kind::Bytes>(1, "data"));

namespace dovek_rpc {

namespace {

using dovek_rpc::FrameError;

// Four separate chars, so zero bytes are kept: 1048576 gives 00 10 00 00.
std::string prefix(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(Frame, Texts) {
  EXPECT_EQ(to_string(FrameError::TooLarge), "app-server frame exceeds its size limit");
  EXPECT_EQ(to_string(FrameError::Empty), "app-server frame is empty");
  EXPECT_EQ(to_string(FrameError::Invalid), "app-server frame is not a valid message");
  EXPECT_EQ(to_string(FrameError::Encode), "app-server message serialization failed");
  EXPECT_EQ(to_string(FrameError::Read), "app-server input read failed");
}

TEST(Frame, EncodeBoundsAndLayout) {
  // A default Blob encodes to no bytes at all, which a frame can't carry.
  EXPECT_EQ(dovek_rpc::encode_frame(dovek_rpc::ft::Blob{}).error(), FrameError::Empty);
  auto small = dovek_rpc::encode_frame(dovek_rpc::ft::Blob{"ab"});
  ASSERT_TRUE(small);
  // The literal is split because "\x02ab" would be read as one hex escape. The explicit 8 is
  // needed as the text starts with zero bytes: 4 of prefix, key 0a, length 02 and the two data
  // bytes.
  EXPECT_EQ(*small, std::string("\0\0\0\x04\x0a\x02"
                                "ab",
                                8));

  // Key, a 3-byte length and the data: exactly the bound.
  dovek_rpc::ft::Blob max{std::string(1048572, 'x')};
  // 1 + 3 + 1048572 = 1048576 bytes of body, and 4 more of prefix make 1048580.
  auto framed = dovek_rpc::encode_frame(max);
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->size(), 1048580u);
  EXPECT_EQ(framed->substr(0, 4), prefix(1048576));
  dovek_rpc::MemoryStream in(*framed);
  auto body = dovek_rpc::read_frame(in);
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(dovek_formats::protobuf::decode<dovek_rpc::ft::Blob>(**body)->data, max.data);

  max.data.push_back('x');
  EXPECT_EQ(dovek_rpc::encode_frame(max).error(), FrameError::TooLarge);
}

// Frames of every small size, and bodies on either side of the size up to which a frame is
// written in one pass, come out as the message's own encoding behind its length.
TEST(Frame, EncodeSmallFramesAndAroundTheOnePassSize) {
  std::vector<size_t> data_sizes;
  for (size_t n = 1; n <= 40; ++n) data_sizes.push_back(n);
  for (size_t n : {16380, 16381, 16382}) data_sizes.push_back(n);  // bodies of 16383 to 16385 bytes
  for (size_t n : data_sizes) {
    // The length takes two bytes at all three large sizes, so 16381 data bytes make a body of
    // 16384, which just fills the encoder's stack room; one more takes the path that sizes first.
    dovek_rpc::ft::Blob blob{std::string(n, 'y')};
    const std::string body = dovek_formats::protobuf::encode(blob);
    auto framed = dovek_rpc::encode_frame(blob);
    ASSERT_TRUE(framed) << n;
    EXPECT_EQ(*framed, prefix(static_cast<uint32_t>(body.size())) + body) << n;
  }
}

TEST(Frame, ReadErrorsTable) {
  struct Case {
    std::string input;
    std::optional<FrameError> error;  // nullopt: clean end of stream
    size_t consumed;
  };
  const Case cases[] = {
      {"", std::nullopt, 0},
      {std::string("\0\0", 2), FrameError::Read, 2},
      {std::string("\0\0\0", 3), FrameError::Read, 3},
      {prefix(0), FrameError::Empty, 4},
      {prefix(1048577) + "body", FrameError::TooLarge, 4},  // the body is not read
      {prefix(0xFFFFFFFF), FrameError::TooLarge, 4},
      {prefix(256) + std::string(100, 'x'), FrameError::Read, 104},  // early end inside the body
  };
  for (const Case& c : cases) {
    // Chunks of 3 make even the 4-byte prefix take two reads.
    dovek_rpc::MemoryStream in(c.input, 3);
    auto r = dovek_rpc::read_frame(in);
    if (c.error) {
      ASSERT_FALSE(r) << testing::PrintToString(c.input);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    }
    EXPECT_EQ(in.consumed(), c.consumed);
  }
}

TEST(Frame, BackToBackFramesAndInvalidBodyKeepsBoundary) {
  // 00 00 01 00 announces 256 bytes (big-endian).
  std::string big(256, 'y');
  // The second body claims five data bytes and has none. Its frame length is still right, so the
  // reader takes exactly those two bytes and the third frame is found where it starts.
  std::string wire = prefix(256) + big + prefix(2) + std::string("\x0a\x05", 2) + prefix(3) + "\x0a\x01z";
  dovek_rpc::MemoryStream in(wire, 5);
  auto a = dovek_rpc::read_frame(in);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, big);
  auto b = dovek_rpc::read_frame(in);
  ASSERT_TRUE(b && *b);
  std::string detail;
  EXPECT_EQ(dovek_rpc::decode_body<dovek_rpc::ft::Blob>(**b, &detail).error(), FrameError::Invalid);
  EXPECT_EQ(detail, "failed to decode Protobuf message: Blob.data: buffer underflow");
  auto c = dovek_rpc::read_frame(in);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(dovek_rpc::decode_body<dovek_rpc::ft::Blob>(**c)->data, "z");
  auto end = dovek_rpc::read_frame(in);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Fails on the first call, before any byte. Returning 0 there instead would be a clean end, not an
// error.
class FailingStream final : public dovek_rpc::ByteStream {
 public:
  [[nodiscard]] std::expected<size_t, FrameError> read_some(char*, size_t) override {
    return std::unexpected(FrameError::Read);
  }
};

TEST(Frame, StreamFailureIsRead) {
  FailingStream in;
  EXPECT_EQ(dovek_rpc::read_frame(in).error(), FrameError::Read);
}

// Over a pipe: a body of exactly the bound arrives in the pipe's small pieces and is read whole;
// then the writer is killed inside the next frame, which fails as a read.
TEST(Frame, PipeWithAWriterKilledInsideAFrame) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string wire =
        prefix(dovek_rpc::MAX_FRAME_LEN) + std::string(dovek_rpc::MAX_FRAME_LEN, 'x') + prefix(10) + "abc";
    for (size_t off = 0; off < wire.size();) {
      // A pipe holds far less than this frame, so one write may take only part of it, and the loop
      // goes on from `off`.
      ssize_t n = ::write(fds[1], wire.data() + off, wire.size() - off);
      // Leaves without running the exit handlers that the child inherited from the test process.
      if (n <= 0) ::_exit(1);
      off += static_cast<size_t>(n);
    }
    ::kill(::getpid(), SIGKILL);
  }
  ::close(fds[1]);
  // The parent's copy of the write end has to be closed by now: while it stayed open, the pipe
  // would never report its end and the second read would wait forever.
  dovek_rpc::FdStream in(fds[0]);
  auto whole = dovek_rpc::read_frame(in);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->size(), dovek_rpc::MAX_FRAME_LEN);
  // The prefix announces 10 bytes, but only 3 arrive before the end.
  auto cut = dovek_rpc::read_frame(in);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), FrameError::Read);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Death by signal also shows that the child wrote everything, since a failed write would have
  // ended it through _exit(1).
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(fds[0]);
}

}  // namespace

}  // namespace dovek_rpc
