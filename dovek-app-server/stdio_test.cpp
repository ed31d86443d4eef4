/*
 * Runs the server over pipes in place of standard input and output, and checks what it returns,
 * writes and leaves on disk. The serve tests share a fixture that builds options over a temporary
 * home, then spawn the coroutine on a runtime and block the test's own thread on its result. The
 * credentials test starts no server: it holds the receiving end of an outbound channel and plays
 * the parent itself.
 */
#include "dovek-app-server/stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/parent_credentials.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/file.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::stdio {
namespace {

class StdioServeTest : public dovek_testing::TempHomeTest {
 protected:
  // The runtime pointer stays null, so turns are refused. The descriptors go in as bare numbers,
  // so the caller's Fd objects must outlive the serve call.
  ServeOptions options(dovek_async::Runtime& rt, int in, int out) {
    return ServeOptions{.paths = *dovek_config::paths::Paths::from_root(state_root()),
                        .config = dovek_config::Config{},
                        .cwd = home(),
                        .name = "box",
                        .credentials = {},
                        .blocking = rt.blocking_executor(),
                        .input_fd = in,
                        .output_fd = out};
  }
};

TEST_F(StdioServeTest, MissingWorkingFolderFailsBeforeAnyInputIsRead) {
  dovek_async::Runtime rt(2, 1);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  dovek_fs::file::Fd in_read(fds[0]), in_write(fds[1]);
  // The input's write end stays open and empty, so a serve that went on to read would wait here
  // instead of returning its error.
  auto o = options(rt, in_read.get(), -1);
  o.cwd = home() / "gone";
  auto r = dovek_async::spawn(rt.executor(), serve(std::move(o))).wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get<error::Error::Io>(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(state_root() / "app-server" / "installation.json"));
}

// Replies still queued at the clean end of the input are written before serve returns.
TEST_F(StdioServeTest, QueuedRepliesAreWrittenAfterTheInputEnds) {
  dovek_async::Runtime rt(2, 1);
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  dovek_fs::file::Fd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  std::string requests;
  for (uint64_t id = 1; id <= 3; ++id) {
    dovek_protocol::v1::ClientFrame f;
    f.set_request().id = id;
    requests += *dovek_protocol::v1::encode_frame(f);
  }
  // Nobody reads yet, but three such small frames fit in the pipe's buffer, so this does not
  // block.
  ASSERT_TRUE(dovek_fs::file::write_all(in_write.get(), requests).has_value());
  // This close is the clean end of input that lets serve return.
  ASSERT_TRUE(in_write.close().has_value());
  auto r = dovek_async::spawn(rt.executor(), serve(options(rt, in_read.get(), out_write.get()))).wait();
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(out_write.close().has_value());
  auto written = dovek_fs::file::read_at_most(out_read.get(), 100000);
  ASSERT_TRUE(written.has_value());
  std::vector<uint64_t> ids;
  for (std::string_view rest = *written; rest.size() >= 4;) {
    // The length prefix is big-endian: bytes 0, 0, 1, 2 give 256 + 2 = 258. The uint8_t casts keep
    // a byte of 128 or more from being sign-extended.
    uint32_t n = (uint32_t{uint8_t(rest[0])} << 24) | (uint32_t{uint8_t(rest[1])} << 16) |
                 (uint32_t{uint8_t(rest[2])} << 8) | uint8_t(rest[3]);
    auto frame = dovek_protocol::v1::decode_server_frame(rest.substr(4, n));
    ASSERT_TRUE(frame && frame->response());
    ids.push_back(frame->response()->id);
    rest.remove_prefix(4 + n);
  }
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
}

// The parent form asks its credentials of the parent through this connection, under its epoch;
// the own form is the provider it was given.
TEST(StdioCredentialsTest, ParentFormAsksThroughTheConnection) {
  dovek_async::Runtime rt(1, 1);
  auto link = transport::channel(rt.executor());
  StdioCredentials own{.own = nullptr, .parent_auth_epoch = std::nullopt};
  auto resolved_own = own.resolve(link.outbound);
  EXPECT_EQ(resolved_own.provider, nullptr);
  EXPECT_EQ(resolved_own.parent, nullptr);

  StdioCredentials parent{.own = nullptr, .parent_auth_epoch = 9};
  auto resolved = parent.resolve(link.outbound);
  ASSERT_NE(resolved.parent, nullptr);
  // One object under two handles: requests are made through the provider, and replies are handed
  // to the parent.
  EXPECT_EQ(resolved.provider.get(), resolved.parent.get());
  auto asking = dovek_async::spawn(rt.executor(), resolved.provider->credential(std::nullopt));
  // Declared outside the lambda so that the frame taken by the successful poll is kept.
  decltype(link.receiver.try_next()) sent;
  ASSERT_TRUE(dovek_testing::wait_until([&] { return (sent = link.receiver.try_next()).has_value(); }));
  auto frame = dovek_protocol::v1::decode_server_frame(std::string_view(*sent).substr(4));
  ASSERT_TRUE(frame && frame->credential_request());
  EXPECT_EQ(frame->credential_request()->auth_epoch, 9u);
  // No reply is ever sent, so closing is what ends the pending request.
  resolved.parent->close();
  auto answer = asking.wait();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().to_string(), "credential provider failed: connection closed");
}

}  // namespace
}  // namespace dovek_app_server::stdio
