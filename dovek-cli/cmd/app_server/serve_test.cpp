// `velmora app-server` run as a real process, over its daemon socket and over standard input and
// output, through the frame client of testing/.

#include "dovek-cli/cmd/app_server/serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "dovek-protocol/v1/codec.h"
#include "env/environment.h"
#include "fs/entry.h"
#include "fs/unix_socket.h"
#include "testing/frame_client.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::app_server {
namespace {

using dovek_testing::FrameClient;
using namespace std::chrono_literals;

// The daemon gets a clean environment, but for the sanitizer's options of a ThreadSanitizer
// run, so that its suppressions hold in the daemon too.
std::vector<std::string> child_env(const std::filesystem::path& home) {
  std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "VELMORA_LOG=dovek_app_server=debug"};
  const auto sanitizer = dovek_env::Environment::capture_variable("TSAN_OPTIONS");
  if (auto options = sanitizer.get("TSAN_OPTIONS")) env.push_back("TSAN_OPTIONS=" + std::string(*options));
  return env;
}

std::string request(uint64_t id) {
  dovek_protocol::v1::ClientFrame frame;
  frame.set_request().id = id;
  auto encoded = dovek_protocol::v1::encode_frame(frame);
  EXPECT_TRUE(encoded.has_value());
  return encoded.value_or("");
}

// One request answered: the reply carries the request's id and an error (nothing is served yet).
bool round_trip(FrameClient& client, uint64_t id) {
  if (!client.write_raw(request(id))) return false;
  auto body = client.read_frame();
  if (!body) return false;
  auto frame = dovek_protocol::v1::decode_server_frame(*body);
  return frame && frame->response() && frame->response()->id == id && frame->response()->error();
}

FrameClient spawn_daemon(const dovek_testing::TempHome& home, const std::string& err) {
  return FrameClient::spawn({VELMORA_BINARY, "app-server", "--listen", "unix"}, child_env(home.home()),
                            home.home() / err);
}

// The server in parent mode on standard input and output, its errors in "server.err".
FrameClient spawn_parent_mode(const dovek_testing::TempHome& home) {
  return FrameClient::spawn(
      {VELMORA_BINARY, "--trust-workspace", "app-server", "--listen", "stdio", "--parent-auth-epoch", "3",
       "--state-dir", (home.home() / "parent-state").string(), "--api-url", "https://api.example.com",
       "--search-api-url", "https://search.example.com", "--managed-agents-url", "https://agents.example.com"},
      child_env(home.home()), home.home() / "server.err");
}

class Daemon {
 public:
  // `before` prepares the state root before the daemon starts.
  explicit Daemon(const std::function<void(const dovek_testing::TempHome&)>& before = {})
      : socket_(home_.state_root() / "app-server" / "control.sock"),
        process_((before ? before(home_) : void(), spawn_daemon(home_, "daemon.err"))) {
    bool listening = false;
    (void)dovek_testing::wait_until(
        [&] {
          listening = dovek_fs::unix_socket::connect(socket_).has_value();
          return listening || process_.wait_exit(0ms);
        },
        30s, 20ms);
    if (listening) return;
    ADD_FAILURE() << "the daemon did not listen: " << dovek_testing::read_file(home_.home() / "daemon.err");
  }
  ~Daemon() {
    if (!process_.wait_exit(0ms)) ::kill(process_.pid(), SIGTERM);
  }

  FrameClient connect() {
    auto c = FrameClient::connect_unix(socket_);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  const std::filesystem::path& socket() const { return socket_; }
  // Stops the daemon and returns what it logged.
  std::string stop_and_read_logs() {
    ::kill(process_.pid(), SIGTERM);
    EXPECT_EQ(process_.wait_exit(), 0) << dovek_testing::read_file(home_.home() / "daemon.err");
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.state_root() / "logs", ec))
      if (e.is_regular_file()) all += dovek_testing::read_file(e.path());
    return all;
  }
  FrameClient& process() { return process_; }
  const dovek_testing::TempHome& home() const { return home_; }

 private:
  dovek_testing::TempHome home_;
  std::filesystem::path socket_;
  FrameClient process_;
};

// A malformed frame ends its own client only; the others go on being served.
TEST(AppServerDaemonTest, MalformedFrameEndsOnlyThatClient) {
  Daemon daemon;
  FrameClient steady = daemon.connect();
  ASSERT_TRUE(round_trip(steady, 1));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"zero length", std::string("\0\0\0\0", 4)},
      {"1,048,577 bytes announced", std::string("\x00\x10\x00\x01", 4)},
  };
  uint64_t id = 2;
  for (const auto& c : cases) {
    FrameClient bad = daemon.connect();
    ASSERT_TRUE(round_trip(bad, id++)) << c.name;
    ASSERT_TRUE(bad.write_raw(c.bytes)) << c.name;
    EXPECT_FALSE(bad.read_frame()) << c.name;
    EXPECT_TRUE(bad.reads_to_end()) << c.name;
    EXPECT_TRUE(round_trip(steady, id++)) << c.name;
  }
  const std::string logs = daemon.stop_and_read_logs();
  EXPECT_NE(logs.find("daemon client ended"), std::string::npos) << logs;
  EXPECT_NE(logs.find("app-server frame is empty"), std::string::npos) << logs;
  EXPECT_NE(logs.find("app-server frame exceeds its size limit"), std::string::npos) << logs;
}

// A body of exactly the limit is read whole; bytes that are no client frame get the id-0 reply
// and the connection reads on.
TEST(AppServerDaemonTest, FrameOfTheLimitIsReadAndAnswered) {
  Daemon daemon;
  FrameClient client = daemon.connect();
  ASSERT_TRUE(client.write_frame(std::string(1048576, '\0')));
  auto body = client.read_frame();
  ASSERT_TRUE(body.has_value());
  auto frame = dovek_protocol::v1::decode_server_frame(*body);
  ASSERT_TRUE(frame && frame->response() && frame->response()->error());
  EXPECT_EQ(frame->response()->id, 0u);
  EXPECT_EQ(frame->response()->error()->message, "invalid client frame");
  EXPECT_TRUE(round_trip(client, 4));
}

// The daemon's stop ends every client as if it had closed its socket, and the daemon exits.
TEST(AppServerDaemonTest, StopEndsTheClientsAndTheDaemon) {
  Daemon daemon;
  FrameClient a = daemon.connect();
  FrameClient b = daemon.connect();
  ASSERT_TRUE(round_trip(a, 1));
  ASSERT_TRUE(round_trip(b, 2));
  ASSERT_EQ(::kill(daemon.process().pid(), SIGTERM), 0);
  EXPECT_TRUE(a.reads_to_end());
  EXPECT_TRUE(b.reads_to_end());
  EXPECT_EQ(daemon.process().wait_exit(), 0);
}

// 32 clients are served at once; the 33rd is closed without a frame, and once one of the 32 has
// gone a new client is served again.
TEST(AppServerDaemonTest, ThirtyThirdClientIsRefused) {
  Daemon daemon;
  std::vector<FrameClient> clients;
  for (uint64_t i = 0; i < 32; ++i) {
    clients.push_back(daemon.connect());
    ASSERT_TRUE(round_trip(clients.back(), i + 1)) << i;
  }
  FrameClient extra = daemon.connect();
  (void)extra.write_raw(request(100));
  EXPECT_FALSE(extra.read_frame());
  EXPECT_TRUE(extra.reads_to_end());

  clients.front().close_output();
  EXPECT_TRUE(clients.front().reads_to_end());
  const bool served = dovek_testing::wait_until(
      [&] {
        FrameClient next = daemon.connect();
        (void)next.write_raw(request(200));
        return next.read_frame(10s).has_value();
      },
      60s, 50ms);
  EXPECT_TRUE(served);
  EXPECT_TRUE(round_trip(clients.back(), 300));
  const std::string logs = daemon.stop_and_read_logs();
  EXPECT_NE(logs.find("closing a daemon client past the connection limit"), std::string::npos) << logs;
}

// A client that stops reading: once a write has waited the whole deadline, the daemon ends that
// client's stream; the others go on.
TEST(AppServerDaemonTest, SlowReaderIsCutAtTheWriteDeadline) {
  Daemon daemon;
  FrameClient slow = daemon.connect();
  FrameClient steady = daemon.connect();
  auto unread = [&] {
    int n = 0;
    EXPECT_EQ(::ioctl(slow.read_fd(), FIONREAD, &n), 0);
    return n;
  };
  // Small batches until the replies stop arriving, so that few wait in the daemon's queue. A
  // daemon slowed by a sanitizer or a loaded machine can pause for a while with room left, so the
  // replies count as stopped only once none came for a whole second.
  uint64_t id = 1;
  for (int last = -1, still = 0; still < 33;) {
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(slow.write_raw(request(id++)));
    std::this_thread::sleep_for(30ms);
    int now = unread();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_TRUE(round_trip(steady, 1000000));
  // Reading now would let the blocked write through: the deadline (10 s) passes unread first.
  std::this_thread::sleep_for(15s);
  EXPECT_TRUE(slow.reads_to_end());
  EXPECT_TRUE(round_trip(steady, 1000001));
}

// A client that ends its sending side right after a request still gets the reply.
TEST(AppServerDaemonTest, HalfClosedClientGetsItsReply) {
  Daemon daemon;
  FrameClient client = daemon.connect();
  ASSERT_TRUE(client.write_raw(request(9)));
  client.close_output();
  auto body = client.read_frame();
  ASSERT_TRUE(body.has_value());
  auto frame = dovek_protocol::v1::decode_server_frame(*body);
  ASSERT_TRUE(frame && frame->response());
  EXPECT_EQ(frame->response()->id, 9u);
  EXPECT_TRUE(client.reads_to_end());
}

// The socket admits only its owner; a client of another user that gets past the mode anyway is
// closed unanswered.
TEST(AppServerDaemonTest, ClientOfAnotherUserIsClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Daemon daemon;
  // Answered once, the daemon has finished setting up its socket (its mode included) before the
  // test widens that mode.
  FrameClient first = daemon.connect();
  ASSERT_TRUE(round_trip(first, 4));
  auto st = dovek_fs::file::symlink_status(daemon.socket());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  ASSERT_TRUE(dovek_fs::file::set_mode(daemon.socket(), 0666).has_value());
  // The home, the state root and the daemon's folder let the other user through to the socket.
  auto dir = daemon.socket().parent_path();
  for (int up = 0; up < 3; ++up, dir = dir.parent_path()) ASSERT_TRUE(dovek_fs::file::set_mode(dir, 0755).has_value());
  std::string frame = request(5);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 0: refused without a reply; 2: not closed; 3: could not connect; 4: answered.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) dovek_testing::exit_child(3);
    auto c = FrameClient::connect_unix(daemon.socket());
    if (!c) dovek_testing::exit_child(3);
    (void)c->write_raw(frame);
    if (c->read_frame(10s)) dovek_testing::exit_child(4);
    dovek_testing::exit_child(c->reads_to_end(10s) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  FrameClient own = daemon.connect();
  EXPECT_TRUE(round_trip(own, 6));
}

// One daemon per state root: a second one is refused by the lock and the first goes on serving.
TEST(AppServerDaemonTest, SecondDaemonOnOneStateRootIsRefused) {
  Daemon daemon;
  FrameClient second = spawn_daemon(daemon.home(), "second.err");
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(dovek_testing::read_file(daemon.home().home() / "second.err"),
            "error: A Dovek daemon is already running\n");
  EXPECT_EQ(dovek_testing::read_file(daemon.home().state_root() / "app-server" / "daemon.lock"),
            std::to_string(daemon.process().pid()));
  FrameClient client = daemon.connect();
  EXPECT_TRUE(round_trip(client, 1));
  (void)daemon.stop_and_read_logs();
  // Once the first has gone, the lock is free again.
  FrameClient third = spawn_daemon(daemon.home(), "third.err");
  const bool listening =
      dovek_testing::wait_until([&] { return dovek_fs::unix_socket::connect(daemon.socket()).has_value(); }, 30s, 20ms);
  EXPECT_TRUE(listening) << dovek_testing::read_file(daemon.home().home() / "third.err");
  ::kill(third.pid(), SIGTERM);
  EXPECT_EQ(third.wait_exit(), 0);
}

// A daemon that cannot bind its remote-control socket does not start, and leaves no control socket
// behind that nobody serves.
TEST(AppServerDaemonTest, ADaemonThatCannotBindBothSocketsLeavesNeither) {
  dovek_testing::TempHome home;
  const auto dir = home.state_root() / "app-server";
  std::filesystem::create_directories(dir / "remote-control.sock" / "in-the-way");
  FrameClient daemon = spawn_daemon(home, "daemon.err");
  EXPECT_EQ(daemon.wait_exit(), 1);
  EXPECT_TRUE(dovek_testing::read_file(home.home() / "daemon.err").starts_with("error: "))
      << dovek_testing::read_file(home.home() / "daemon.err");
  EXPECT_FALSE(std::filesystem::exists(dir / "control.sock"));
}

// What an update's stop left is taken once, beside the clients served meanwhile.
TEST(AppServerDaemonTest, RecoveryFileIsTakenOnceWhileClientsAreServed) {
  Daemon daemon([](const dovek_testing::TempHome& home) {
    std::filesystem::create_directories(home.state_root() / "app-server");
    std::ofstream(home.state_root() / "app-server" / "recovery.json")
        << R"({"sessions":[{"sessionId":"saved-1","interrupted":true,"goal":false,"stoppedProcesses":[]}]})";
  });
  FrameClient client = daemon.connect();
  ASSERT_TRUE(round_trip(client, 1));
  const auto logged = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(daemon.home().state_root() / "logs", ec))
      if (e.is_regular_file()) all += dovek_testing::read_file(e.path());
    return all.find("a session did not carry over the update") != std::string::npos;
  };
  EXPECT_TRUE(dovek_testing::wait_until(logged, 30s));
  EXPECT_FALSE(std::filesystem::exists(daemon.home().state_root() / "app-server" / "recovery.json"));
  const std::string logs = daemon.stop_and_read_logs();
  // Nobody is signed in and nothing was saved, so its reopening is refused.
  EXPECT_NE(logs.find("a session did not carry over the update"), std::string::npos) << logs;
  EXPECT_NE(logs.find("saved-1"), std::string::npos) << logs;
}

FrameClient stdio_server(const dovek_testing::TempHome& home) {
  return FrameClient::spawn({VELMORA_BINARY, "--trust-workspace", "app-server", "--listen", "stdio"},
                            child_env(home.home()), home.home() / "server.err");
}

// Over standard input: requests are answered, and the end of the input is a clean end.
TEST(AppServerStdioTest, AnswersUntilTheInputEnds) {
  dovek_testing::TempHome home;
  FrameClient server = stdio_server(home);
  ASSERT_TRUE(round_trip(server, 1));
  ASSERT_TRUE(round_trip(server, 2));
  server.close_output();
  EXPECT_TRUE(server.reads_to_end());
  EXPECT_EQ(server.wait_exit(), 0) << dovek_testing::read_file(home.home() / "server.err");
}

TEST(AppServerStdioTest, MalformedInputEndsTheServerWithItsText) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {std::string("\0\0\0\0", 4), "error: app-server frame is empty\n"},
      {std::string("\x00\x10\x00\x01", 4), "error: app-server frame exceeds its size limit\n"},
      {std::string("\x00\x00", 2), "error: app-server input read failed\n"},
  };
  for (const auto& c : cases) {
    dovek_testing::TempHome home;
    FrameClient server = stdio_server(home);
    ASSERT_TRUE(round_trip(server, 1));
    ASSERT_TRUE(server.write_raw(c.bytes));
    server.close_output();
    EXPECT_TRUE(server.reads_to_end());
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(dovek_testing::read_file(home.home() / "server.err"), c.text);
  }
}

// A bad frame as the first input, and the input's end: the server prints the frame's error and
// exits 1, having stopped and joined its input and output threads before its runtime went (they
// once outlived it, and a loaded machine crashed one run in twenty: scripts/stress-stdio).
TEST(AppServerStdioTest, BadFirstFrameEndsTheServerWithItsText) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {std::string("\x00\x00", 2), "error: app-server input read failed\n"},
      {std::string("\x00\x00\x00\x10"
                   "abc",
                   7),
       "error: app-server input read failed\n"},
      {std::string("\xff\xff\xff\xff", 4), "error: app-server frame exceeds its size limit\n"},
      {std::string("\x00\x00\x00\x00", 4), "error: app-server frame is empty\n"},
  };
  for (const auto& c : cases) {
    dovek_testing::TempHome home;
    FrameClient server = stdio_server(home);
    ASSERT_TRUE(server.write_raw(c.bytes));
    server.close_output();
    EXPECT_TRUE(server.reads_to_end());
    EXPECT_EQ(server.wait_exit(), 1) << c.text;
    EXPECT_EQ(dovek_testing::read_file(home.home() / "server.err"), c.text);
  }
}

// An interrupt while the input stays open and a request is answered: the server ends at once, by
// the signal, and not by a crash of its shut-down.
TEST(AppServerStdioTest, InterruptEndsTheServer) {
  dovek_testing::TempHome home;
  FrameClient server = stdio_server(home);
  ASSERT_TRUE(round_trip(server, 1));
  ::kill(server.pid(), SIGINT);
  EXPECT_EQ(server.wait_exit(10s), 128 + SIGINT) << dovek_testing::read_file(home.home() / "server.err");
}

// A parent that closes its input and stops reading: the replies it left unread cannot be written
// within the drain time, and the server fails.
TEST(AppServerStdioTest, ParentThatStopsReadingGetsExitOne) {
  dovek_testing::TempHome home;
  FrameClient server = stdio_server(home);
  ASSERT_TRUE(round_trip(server, 1));
  // Requests go in small batches until the replies no longer fit in the pipe, so that only a
  // few wait in the server's queue when it stops.
  ASSERT_GE(::fcntl(server.read_fd(), F_SETPIPE_SZ, 4096), 0);
  auto unread = [&] {
    int n = 0;
    EXPECT_EQ(::ioctl(server.read_fd(), FIONREAD, &n), 0);
    return n;
  };
  uint64_t id = 2;
  for (int last = -1; unread() != last;) {
    last = unread();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(server.write_raw(request(id++)));
    std::this_thread::sleep_for(200ms);
  }
  server.close_output();
  EXPECT_EQ(server.wait_exit(60s), 1);
  EXPECT_EQ(dovek_testing::read_file(home.home() / "server.err"), "error: app-server output write timed out\n");
}

// The parent over standard input and output: its requests are served, a credential reply that no
// request of the server waits for ends the server with the transport's text, and closing its
// side is a clean end.
TEST(AppServerStdioTest, ParentModeServesAndTakesOnlyAwaitedCredentialReplies) {
  for (bool stray_reply : {false, true}) {
    dovek_testing::TempHome home;
    FrameClient parent = spawn_parent_mode(home);
    ASSERT_TRUE(round_trip(parent, 1)) << dovek_testing::read_file(home.home() / "server.err");
    if (stray_reply) {
      dovek_protocol::v1::ClientFrame frame;
      auto& r = frame.set_credential_reply();
      r.id = "credential:unknown";
      r.set_credential().auth_epoch = 3;
      ASSERT_TRUE(parent.write_raw(dovek_protocol::v1::encode_frame(frame).value()));
      EXPECT_TRUE(parent.reads_to_end());
      EXPECT_EQ(parent.wait_exit(), 1);
      EXPECT_EQ(dovek_testing::read_file(home.home() / "server.err"),
                "error: app-server received an unexpected credential response\n");
    } else {
      ASSERT_TRUE(round_trip(parent, 2));
      parent.close_output();
      EXPECT_TRUE(parent.reads_to_end());
      EXPECT_EQ(parent.wait_exit(), 0) << dovek_testing::read_file(home.home() / "server.err");
    }
  }
}

// A parent-mode server stopped from outside ends as the other server on standard input and
// output does: a termination or a hang-up as at its input's end, an interrupt at once, by the
// signal.
TEST(AppServerStdioTest, ParentModeEndsOnASignalAsAtItsInputsEnd) {
  const struct {
    int signo;
    int status;
  } cases[] = {{SIGTERM, 0}, {SIGHUP, 0}, {SIGINT, 128 + SIGINT}};
  for (const auto& [signo, status] : cases) {
    SCOPED_TRACE(signo);
    dovek_testing::TempHome home;
    FrameClient parent = spawn_parent_mode(home);
    ASSERT_TRUE(round_trip(parent, 1)) << dovek_testing::read_file(home.home() / "server.err");
    ::kill(parent.pid(), signo);
    EXPECT_TRUE(parent.reads_to_end(10s));
    EXPECT_EQ(parent.wait_exit(10s), status) << dovek_testing::read_file(home.home() / "server.err");
  }
}

TEST(SearchOverride, OnlyANonBlankValueReplacesTheAddress) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  const std::string configured = "https://search.example/configured";
  const Case cases[] = {{std::nullopt, configured},
                        {"", configured},
                        {" \t\n", configured},
                        {"  https://search.example/v2 ", "https://search.example/v2"}};
  for (const auto& c : cases) {
    dovek_config::Config config;
    config.development.search_api_url = configured;
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["SEARCH_API_V2_URL"] = *c.value;
    apply_search_override(config, dovek_env::Environment(std::move(vars), std::nullopt));
    EXPECT_EQ(config.development.search_api_url, c.want) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace velmora::cmd::app_server
