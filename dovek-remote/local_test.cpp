/*
 * Exercises the blocking `ask` against a fake socket with prepared replies, a path where nothing
 * listens and a listener that never accepts. Together the tests fix how outcomes are told apart:
 * no connection is `Unreachable`, a failure after connecting is `Other`, and an error sent by the
 * daemon is a successful `ask` that holds an error.
 */
#include "dovek-remote/local.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "dovek-remote/fake_socket_testing.h"
#include "fs/unix_socket.h"
#include "testing/temp_home.h"

namespace dovek_remote::local {
namespace {

using namespace std::chrono_literals;

TEST(LocalAskTest, SendsTheRequestLineAndReadsTheReply) {
  dovek_testing::TempDir dir;
  const auto path = dir.path() / "remote-control.sock";
  // One prepared reply for each `ask`, since every call opens a connection of its own.
  relay_testing::FakeRemoteSocket fake(path, {R"({"Ok":{"state":"connected","name":"Studio"}})",
                                              R"({"Err":"Could not read or write remote control settings: x"})"});
  ASSERT_TRUE(fake.listening());
  auto status = ask(path, Request::Status, 2s);
  ASSERT_TRUE(status && *status) << (status ? status->error() : status.error().message);
  EXPECT_EQ(**status, (status::RelayStatus{status::Connected{"Studio"}}));
  auto applied = ask(path, Request::Apply, 2s);
  ASSERT_TRUE(applied);
  ASSERT_FALSE(*applied);
  EXPECT_EQ(applied->error(), "Could not read or write remote control settings: x");
  EXPECT_EQ(fake.requests(), (std::vector<std::string>{"\"status\"", "\"apply\""}));
}

TEST(LocalAskTest, NoListenerIsUnreachableAndAnUnreadableReplyIsAnError) {
  dovek_testing::TempDir dir;
  auto missing = ask(dir.path() / "none.sock", Request::Status, 2s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AskError::Kind::Unreachable);

  const auto path = dir.path() / "garbled.sock";
  relay_testing::FakeRemoteSocket fake(path, {"not json"});
  auto garbled = ask(path, Request::Status, 2s);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind, AskError::Kind::Other);

  // To the kernel a zero socket timeout means no limit, so the test insists on an error here
  // rather than an `ask` that could wait forever.
  auto zero = ask(path, Request::Status, 0ms);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, AskError::Kind::Other);
}

// A daemon that takes the connection and never answers: the ask ends with the would-block error of
// its receive timeout.
TEST(LocalAskTest, ASilentDaemonEndsTheAskAtItsTimeout) {
  dovek_testing::TempDir dir;
  const auto path = dir.path() / "silent.sock";
  // Listening but never accepting: the connection waits in the backlog, unanswered.
  auto listener = dovek_fs::unix_socket::listen(path, 0600);
  ASSERT_TRUE(listener) << listener.error().message();
  // Runs on another thread so that an `ask` which ignores its 200 ms timeout shows up as a failed
  // check and not as a hung test.
  auto asking = std::async(std::launch::async, [&] { return ask(path, Request::Status, 200ms); });
  // Only noted here and asserted after the listener is closed: leaving the test early would block
  // in the future's destructor until the `ask` ended.
  const bool ended = asking.wait_for(30s) == std::future_status::ready;
  ::close(*listener);  // lets a hung ask go
  auto asked = asking.get();
  ASSERT_TRUE(ended) << "the ask waited past its timeout";
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().kind, AskError::Kind::Other);
  EXPECT_EQ(asked.error().message, "Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace dovek_remote::local
