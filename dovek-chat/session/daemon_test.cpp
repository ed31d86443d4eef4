// The server session against velmora-fake-daemon over its real control socket: the session's task
// opens the session, routes the daemon's notifications, reopens a lost session once per loss, and
// turn starts upload their attachments byte for byte.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-chat/app/turn/submission.h"
#include "dovek-chat/session/recover.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/turn_event.h"
#include "dovek-client/client.h"
#include "dovek-client/client_testing.h"
#include "dovek-client/transport.h"
#include "fs/atomic.h"
#include "fs/unix_socket.h"
#include "testing/frame_client.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_chat::session {
namespace {

namespace v1 = dovek_protocol::v1;
using namespace std::chrono_literals;

// Message ids the tests hand to their turns. The upload test also derives its attachment ids from
// the first one.
constexpr const char* kId1 = "6a1d0c4e-2b3f-4a5d-9e8f-7a6b5c4d3e21";
constexpr const char* kId2 = "6a1d0c4e-2b3f-4a5d-9e8f-7a6b5c4d3e22";

// Opens the daemon's one session: connect, initialize, resume (or start) it.
[[nodiscard]] dovek_async::Async<std::expected<dovek_chat::session::recover::Opened, std::string>> open_on(
    std::filesystem::path socket, std::optional<std::string> session_id) {
  using Result = std::expected<dovek_chat::session::recover::Opened, std::string>;
  // A failed connect is returned as an error and not retried. This is the path taken when a
  // session tries to reopen after the daemon has left.
  auto fd = dovek_fs::unix_socket::connect(socket);
  if (!fd) co_return Result(std::unexpected("no daemon: " + fd.error().message()));
  auto ex = co_await dovek_async::current_executor();
  auto started = dovek_client::SessionClient::create(ex, dovek_client::transport::unix(ex, std::move(*fd)));
  v1::Request init;
  init.set_initialize_request().client = v1::ClientInfo{.name = "velmora-tui", .version = "0.1.116"};
  auto init_op = started.client.request(std::move(init));
  // The initialize reply is awaited before the thread is opened, which fixes the order the request
  // log is checked for.
  auto initialized = co_await std::move(init_op);
  if (!initialized) co_return Result(std::unexpected(initialized.error().to_string()));
  v1::Request open;
  // The first opening passes no id and starts a thread; a reopening passes the id of the lost
  // session and resumes it.
  if (session_id) {
    open.set_thread_resume_request().session_id = *session_id;
  } else {
    open.set_thread_start_request();
  }
  auto open_op = started.client.request(std::move(open));
  auto reply = co_await std::move(open_op);
  if (!reply) co_return Result(std::unexpected(reply.error().to_string()));
  const auto* info = reply->thread_info();
  if (!info) co_return Result(std::unexpected(std::string("not a thread")));
  // The thread info is copied because `info` points into the reply, while the client and its
  // notifications are moved out together as the two ends of the new connection.
  co_return Result(
      dovek_chat::session::recover::Opened{*info, std::move(started.client), std::move(started.notifications), {}});
}

// Runs a session against a scripted daemon process. A test calls start_daemon, then open_session,
// then sends turns; afterwards it compares what the interface was shown with what the daemon
// logged. The session's own state is read on its loop, while the test thread blocks on the task
// handles.
struct DaemonTest : dovek_testing::TempHomeTest {
  // One loop, as the chat has: the session's tasks and the test's looks at it all run there.
  dovek_async::Runtime rt{1, 2};
  std::optional<dovek_testing::FrameClient> daemon;
  std::filesystem::path record;
  std::filesystem::path requests;
  std::optional<app::event::AppEventReceiver> rx;
  std::shared_ptr<ServerSession> session;

  std::filesystem::path socket() const { return state_root() / "app-server" / "control.sock"; }

  void start_daemon(std::string_view script) {
    auto path = home() / "script";
    ASSERT_TRUE(dovek_fs::atomic::atomic_write(path, script));
    record = home() / "received";
    requests = home() / "requests";
    daemon.emplace(
        dovek_testing::FrameClient::spawn({FAKE_DAEMON, "--state-root", state_root().string(), "--script",
                                           path.string(), "--record", record.string(), "--requests", requests.string()},
                                          {}, home() / "daemon.err"));
    // The daemon's socket has to exist before a session is opened, since the connect in open_on
    // makes a single attempt.
    ASSERT_TRUE(dovek_testing::wait_until([&] { return std::filesystem::exists(socket()); }));
  }

  // Starts the session's task and returns without waiting for the opening. A test may wait for
  // readiness or send a turn at once, as the turn itself waits for the session.
  void open_session() {
    auto [tx, receiver] = app::event::channel();
    rx.emplace(std::move(receiver));
    session = std::make_shared<ServerSession>(ServerSession::Options{tx, false, {}});
    // The path is copied into the reopener, which can run long after this function has returned.
    auto sock = socket();
    dovek_chat::session::recover::Inputs in{
        .opening = open_on(sock, std::nullopt),
        .reopener = dovek_chat::session::recover::Reopener(
            [sock](std::string session_id, dovek_protocol::v1::Backend, std::optional<std::string>) {
              // Only the session id matters here; the backend and the last argument are ignored
              // because the script's daemon has one session.
              return open_on(sock, std::move(session_id));
            }),
        .reach = dovek_tui::server_session::reach::Daemon{"0.1.116"},
        .state = dovek_chat::session::route::RouteState{session, nullptr}};
    dovek_chat::session::recover::start(std::move(in), rt.executor());
  }

  std::vector<std::string> request_lines() {
    std::vector<std::string> lines;
    auto text = dovek_testing::read_file(requests);
    size_t at = 0;
    while (at < text.size()) {
      // A last line without a newline is kept too: the length computed from npos is cut off at the
      // end of the text, and `at` then moves to the end and stops the loop.
      auto nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl - at));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
  }

  // The notices and assistant texts the interface got, in order.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    // Takes what is queued without waiting and removes it, so a second call would not return the
    // same events. Tests settle first, so that late notices are included. Other kinds of event are
    // dropped.
    while (auto e = rx->try_recv()) {
      if (auto* n = std::get_if<app::event::NoticeText>(&*e)) out.push_back("notice: " + n->text);
      if (auto* t = std::get_if<app::event::TurnEvent>(&*e))
        if (const auto* a = t->event->assistant_text()) out.push_back("text: " + a->text);
    }
    return out;
  }

  // The session's readiness and its version, read on its loop.
  std::pair<Readiness, uint64_t> ready_now() {
    return dovek_async::spawn(rt.executor(), dovek_async::call(rt.loop(0), [this] { return session->ready().get(); }))
        .wait();
  }

  std::optional<Failure> send(Message m) {
    // Blocks the test thread until the turn is over; an empty result means it reported no failure.
    return dovek_async::spawn(rt.executor(), session->start_turn(std::move(m), {})).wait();
  }

  // The session's task is aborted before the daemon is killed, so that the daemon's end is not
  // taken for a lost connection and answered with a reopening. The runtime stops last because the
  // session's tasks run on it.
  void TearDown() override {
    if (session) session->abort_task();
    session.reset();
    if (daemon) {
      ::kill(daemon->pid(), SIGTERM);
      EXPECT_TRUE(daemon->wait_exit(10s));
    }
    rt.stop();
  }
};

// The script drops the connection in the first turn but keeps the daemon running, so the reopening
// succeeds. In the second turn the daemon itself leaves, so the next reopening has nothing to
// connect to.
TEST_F(DaemonTest, ALostConnectionReopensOnceAndASecondLossWithoutADaemonEndsTheSession) {
  start_daemon(
      "turn\n"
      "  text one\n"
      "  drop\n"
      "turn\n"
      "  text two\n"
      "  leave\n");
  open_session();
  ASSERT_TRUE(dovek_async::spawn(rt.executor(), session->wait_ready()).wait());
  auto first = send(Message{kId1, "first", {}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, "The connection to the Dovek server was lost.");
  // The session opens again and takes the next turn, sent at once: it waits for the reopening
  // and goes to the new connection, never to the lost one.
  auto second = send(Message{kId2, "second", {}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, "The connection to the Dovek server was lost.");
  // The daemon left: the one reopening fails and the session ends for good.
  (void)dovek_testing::wait_until([&] { return !std::holds_alternative<Ready>(ready_now().first); });
  // The poll above ends as soon as the session is no longer ready, which can be while it is still
  // reopening; this wait then gives the final outcome.
  auto after = dovek_async::spawn(rt.executor(), session->wait_ready()).wait();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "The connection to the Dovek server was lost.");
  dovek_client::client_testing::settle();
  // Each loss gives exactly one notice: the first says the session is open again, the second only
  // that the connection was lost.
  EXPECT_EQ(shown(), (std::vector<std::string>{
                         "text: one",
                         "notice: The connection to the Dovek server was lost; this session is open again.",
                         "text: two",
                         "notice: The connection to the Dovek server was lost.",
                     }));
  // The second initialize belongs to the new connection, and the resume carries an id the test
  // never set, handed to the reopener by the session. There is no third initialize because the
  // last attempt failed at the connect.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{
                                 "initialize velmora-tui",
                                 "thread_start",
                                 "turn_start first",
                                 "initialize velmora-tui",
                                 "thread_resume 0b6f2a4e-5d1c-4f7a-9e3b-2c8d7a6f5e41",
                                 "turn_start second",
                             }));
}

// The refusal applies to resuming only, so the first opening, which starts a thread, goes through.
// Unlike the case of a daemon that left, the new connection is made here and the daemon then
// answers with an error.
TEST_F(DaemonTest, AReopeningTheDaemonRefusesEndsTheSession) {
  start_daemon(
      "resume-error no such session\n"
      "turn\n"
      "  drop\n");
  open_session();
  auto first = send(Message{kId1, "first", {}});
  ASSERT_TRUE(first);
  (void)dovek_testing::wait_until(
      [&] { return std::holds_alternative<dovek_chat::session::readiness::Failed>(ready_now().first); });
  auto after = dovek_async::spawn(rt.executor(), session->wait_ready()).wait();
  ASSERT_FALSE(after);
  // The session reports the loss itself; the daemon's text "no such session" is not what the user
  // gets.
  EXPECT_EQ(after.error().message, "The connection to the Dovek server was lost.");
}

TEST_F(DaemonTest, AThreadTakenByAnotherViewerEndsTheSessionAndItsTurn) {
  start_daemon(
      "turn\n"
      "  text before\n"
      "  detach Desktop\n");
  open_session();
  // The turn ends without a failure of its own; the reason for the end is kept by the session and
  // read from the wait below.
  EXPECT_FALSE(send(Message{kId1, "first", {}}));
  auto after = dovek_async::spawn(rt.executor(), session->wait_ready()).wait();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "Session opened in Desktop");
  dovek_client::client_testing::settle();
  // A single notice and no word of the session being open again: being detached is final and is
  // not treated like a lost connection.
  EXPECT_EQ(shown(), (std::vector<std::string>{"text: before", "notice: Session opened in Desktop"}));
}

TEST_F(DaemonTest, TwoAttachedFilesArriveByteForByte) {
  start_daemon("turn\n  text seen\n");
  open_session();
  std::string big(700'000, '\0');
  // Since 131 is odd, the pattern passes through all 256 byte values before it repeats, starting
  // 17, 148, 23. Zero bytes and bytes that are not valid text are thus part of the upload.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + 17) % 256);
  const std::string small = "\x89PNG\r\n\x1a\n\0\xff tail";
  auto failure = send(
      Message{kId1, "two files", {{"big.bin", "application/octet-stream", big}, {"small.png", "image/png", small}}});
  EXPECT_FALSE(failure) << failure->message;
  EXPECT_EQ(dovek_testing::read_file(record / "big.bin"), big);
  EXPECT_EQ(dovek_testing::read_file(record / "small.png"), small);
  auto lines = request_lines();
  // Each attachment id is built from the message id and the file's position, so the ids 0 and 1
  // also prove that the order was kept.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "turn_start two files attachment=" + import_id(kId1, 0) + " attachment=" + import_id(kId1, 1)),
            lines.end());
}

TEST_F(DaemonTest, AFifoAttachmentIsRefusedWithoutHanging) {
  start_daemon("turn\n  text seen\n");
  open_session();
  const auto fifo = home() / "pipe";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // attachment has to be refused from its file type before it is opened.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto picture = home() / "picture.png";
  // Eight signature bytes and 2048 of filler make 2056 bytes, which the echo below shows as 2 KB.
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(2048, 'p');
  ASSERT_TRUE(dovek_fs::atomic::atomic_write(picture, png));
  // The picture is declared as a JPEG on purpose: the prepared image comes out as image/png, so
  // the content decides over the declared type.
  app::turn::helpers::Submission sub{
      .text = "look", .attachments = {{fifo, "image/png"}, {picture, "image/jpeg"}}, .skills = {}, .provider = {}};
  auto prepared =
      dovek_async::spawn(rt.executor(), app::turn::helpers::prepare_submission(sub, rt.blocking_executor())).wait();
  ASSERT_EQ(prepared.images.size(), 1u);
  EXPECT_EQ(prepared.images[0].mime_type, "image/png");
  std::vector<std::string> echo;
  for (const auto& line : prepared.echo)
    if (!line.spans.empty()) echo.push_back(line.spans[0].text);
  ASSERT_GE(echo.size(), 2u);
  EXPECT_EQ(echo[echo.size() - 2],
            "  note: skipping " + fifo.string() + ": stat failed: not a regular file: " + fifo.string());
  // The picture stays number 2 although it is the only image left, because the skipped FIFO keeps
  // its place in the numbering.
  EXPECT_EQ(echo.back(), "  \u2022 [Image #2] picture.png (image/png, 2 KB)");
  Message m{kId1, prepared.text, {}};
  for (auto& image : prepared.images)
    m.attachments.push_back({image.path.filename().string(), image.mime_type, image.bytes});
  EXPECT_FALSE(send(std::move(m)));
  EXPECT_EQ(dovek_testing::read_file(record / "picture.png"), png);
  EXPECT_FALSE(std::filesystem::exists(record / "pipe"));
}

// The limit is inclusive. A file of 6 × 1,048,576 = 6,291,456 bytes is refused against 5,242,880,
// while one of exactly 5,242,880 bytes is taken.
TEST(LoadAttachment, StopsPastTheProvidersLimit) {
  dovek_async::Runtime rt{1, 1};
  dovek_testing::TempDir dir;
  const auto big = dir.path() / "big.png";
  const auto exact = dir.path() / "exact.png";
  ASSERT_TRUE(dovek_fs::atomic::atomic_write(big, std::string(6 * 1'048'576, 'x')));
  ASSERT_TRUE(dovek_fs::atomic::atomic_write(exact, std::string(5'242'880, 'x')));
  app::turn::helpers::Provider anthropic{"Anthropic per-image", 5'242'880};
  auto load = [&](const std::filesystem::path& p) {
    return dovek_async::spawn(rt.executor(),
                              app::turn::helpers::load_attachment({p, "image/png"}, anthropic, rt.blocking_executor()))
        .wait();
  };
  auto refused = load(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "6 MB exceeds the 5 MB Anthropic per-image limit");
  auto taken = load(exact);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->mime_type, "image/png");  // not a recognised image: the declared type stays
  auto missing = load(dir.path() / "none.png");
  ASSERT_FALSE(missing);
  // Only the start of the message is compared, as the rest is the system's own wording of the
  // error.
  EXPECT_EQ(missing.error().rfind("stat failed: ", 0), 0u);
}

}  // namespace
}  // namespace dovek_chat::session
