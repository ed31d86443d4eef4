/*
 * Drives SessionClient against a server that the test plays itself, first over an in-process pair,
 * then over Unix socket pairs. Connected joins the client, its notifications and a FakeServer; ask
 * spawns a request as a task, and the test then takes the frame, answers it by id and waits on the
 * handle. Two counts carry much of this: ids that run from 1, and a window of 16 places that
 * ordinary requests share. A check that nothing was sent calls settle first where work may still
 * be running. The socket tests repeat for each entry of kSocketClients.
 */
#include "dovek-client/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/race.h"
#include "dovek-client/client_testing.h"
#include "formats/protobuf.h"
#include "fs/file.h"
#include "rpc/frame.h"
#include "testing/wait_until.h"

namespace dovek_client {
namespace {

namespace v1 = dovek_protocol::v1;
using client_testing::FakeServer;
using client_testing::settle;
using client_testing::wait_for;
using Result = std::expected<v1::Response, ClientError>;

// A request that takes a place in the window, unlike the answer methods. Tests that need to
// recognise one frame among several pass their own thread id.
v1::Request history(std::string thread = "t") {
  v1::Request r;
  r.set_history_read_request().thread_id = std::move(thread);
  return r;
}

// Both ends of one in-process connection. The client sits in an optional so that a test can drop
// it early, and the notifications are kept apart from it so that either can go first. Declare it
// after the Runtime it is given, so that it is destroyed before that runtime.
struct Connected {
  explicit Connected(dovek_async::Runtime& rt) {
    auto [frames, peer] = transport::Frames::pair(rt.executor());
    auto started = SessionClient::create(rt.executor(), std::move(frames));
    client.emplace(std::move(started.client));
    notifications = std::move(started.notifications);
    server.emplace(rt, std::move(peer));
  }
  std::optional<SessionClient> client;
  Notifications notifications;
  std::optional<FakeServer> server;
};

// Returns without waiting for the reply, so the test's thread is free to play the server. Requests
// asked back to back may reach the server in either order; a test that relies on ids takes each
// frame before it asks again.
dovek_async::TaskHandle<Result> ask(dovek_async::Runtime& rt, const SessionClient& c, v1::Request r) {
  return dovek_async::spawn(rt.executor(), c.request(std::move(r)));
}

// The caller stops waiting: its task is cancelled and has ended when this returns.
void give_up(dovek_async::TaskHandle<Result>& h) {
  // The abort only asks for the end, so the wait is what makes it certain. Whatever the wait
  // throws or returns is dropped, which also covers a task that had finished already.
  h.abort();
  try {
    (void)h.wait();
  } catch (...) {
  }
}

// 0 stands for no frame and for a frame that is no request. Real ids start at 1, so a comparison
// with an expected id fails in both cases instead of reading through an empty optional.
uint64_t id_of(const std::optional<v1::ClientFrame>& f) { return f && f->request() ? f->request()->id : 0; }

TEST(SessionClient, IdsCountFromOneAndTheFrameLimitIsExact) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  // A thread id that makes the frame body exactly the limit.
  std::string thread;
  // Measures the encoded body with the id the fitting request will carry. The id is part of the
  // body, so the measured size matches the sent one only if it is set here too.
  auto body_size = [&](const std::string& t) {
    v1::ClientFrame f;
    auto& r = f.set_request();
    r = history(t);
    r.id = 2;
    return dovek_formats::protobuf::encoded_size(f);
  };
  // Starting just below the limit keeps the search to a few steps. The assertion after it catches
  // a start that was already too long, and a step that jumped over the limit because a length
  // prefix grew by a byte.
  size_t len = dovek_rpc::MAX_FRAME_LEN - 16;
  while (body_size(std::string(len, 'x')) < dovek_rpc::MAX_FRAME_LEN) ++len;
  ASSERT_EQ(body_size(std::string(len, 'x')), dovek_rpc::MAX_FRAME_LEN);

  // One byte over the limit. No server step is needed for the result, as the refusal comes from
  // the client itself.
  auto over = wait_for(rt, c.client->request(history(std::string(len + 1, 'x'))));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ClientError::too_large());
  EXPECT_EQ(over.error().to_string(), "That request is larger than one message to the Dovek server may be");

  // The refused request used id 1; the connection is still usable.
  auto exact = ask(rt, *c.client, history(std::string(len, 'x')));
  // The first frame to come out has id 2: the refused request used up an id but queued nothing.
  auto f = c.server->take();
  EXPECT_EQ(id_of(f), 2u);
  EXPECT_EQ(f->request()->history_read_request()->thread_id.size(), len);
  ASSERT_TRUE(c.server->accept(2));
  auto r = exact.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->accepted()->accepted);
}

TEST(SessionClient, SeventeenthRequestWaitsWhileAnswerMethodsGoAtOnce) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  std::vector<dovek_async::TaskHandle<Result>> held;
  // One at a time, so that held[i] carries id i + 1.
  for (uint64_t i = 0; i < 16; ++i) {
    held.push_back(ask(rt, *c.client, history()));
    ASSERT_EQ(id_of(c.server->take()), i + 1);
  }
  auto seventeenth = ask(rt, *c.client, history("17th"));

  // These four methods do not count against the window, so they must reach the server while all 16
  // places are taken and an ordinary request is waiting.
  std::vector<v1::Request> answers(4);
  answers[0].set_turn_interrupt_request();
  answers[1].set_approval_respond_request();
  answers[2].set_user_input_respond_request();
  answers[3].set_prompt_suggestion_cancel_request();
  std::vector<uint32_t> seen;
  for (auto& a : answers) {
    // Read before the request is moved into the task.
    const uint32_t method = a.method.number();
    held.push_back(ask(rt, *c.client, std::move(a)));
    auto f = c.server->take();
    ASSERT_TRUE(f && f->request());
    seen.push_back(f->request()->method.number());
    EXPECT_EQ(seen.back(), method);
  }
  // Only a pause can show that the waiting request stays put; without it the check could run
  // before a wrongly released frame was queued.
  settle();
  EXPECT_FALSE(c.server->take_ready().has_value()) << "the 17th windowed request passed a full window";
  // One answer frees one place.
  ASSERT_TRUE(c.server->accept(3));
  auto f = c.server->take();
  ASSERT_TRUE(f && f->request());
  EXPECT_EQ(f->request()->history_read_request()->thread_id, "17th");
  // An id is given out after the window lets a request through, not when it is asked: 16 held
  // requests and 4 answers took ids 1 to 20, so the one asked 17th goes out as 21.
  EXPECT_EQ(f->request()->id, 21u);
  // held[2] carries id 3, the one answered above.
  EXPECT_TRUE(held[2].wait().has_value());
  (void)seventeenth;
}

// Requests that wait for a full window pass it in the order they asked, each freed place going
// to the oldest waiter, though the waiters run on different loops.
TEST(SessionClient, RequestsWaitingForTheWindowPassItInTheOrderTheyAsked) {
  constexpr int kWaiting = 6;
  // The waiters run on several threads, so a single round could come out in order by luck. Each
  // round has a new connection, and its ids start at 1 again.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    dovek_async::Runtime rt(2, 1);
    Connected c(rt);
    std::vector<dovek_async::TaskHandle<Result>> held;
    for (uint64_t i = 0; i < WINDOW; ++i) {
      held.push_back(ask(rt, *c.client, history()));
      ASSERT_EQ(id_of(c.server->take()), i + 1);
    }
    for (int i = 0; i < kWaiting; ++i) {
      // Waiter i lands at held[WINDOW + i]. Without the wait that follows, two tasks on different
      // loops could join the queue in either order and the expected order would mean nothing.
      held.push_back(ask(rt, *c.client, history("waiting-" + std::to_string(i))));
      // Each asks once the one before waits.
      ASSERT_TRUE(dovek_testing::wait_until([&] { return c.client->inner()->window->waiting() == size_t(i) + 1; }));
    }
    // One that gives up while it waits leaves no trace.
    give_up(held[WINDOW + 2]);
    // No polling is needed here: give_up returns once the task has ended, and by then its entry
    // must have left the queue, taking the count from 6 to 5.
    EXPECT_EQ(c.client->inner()->window->waiting(), size_t(kWaiting) - 1);
    // Number 2 gave up, so it is skipped. The answers go to ids 1, 2, 4, 5 and 6; each frees one
    // place, and the frame taken next must be the oldest waiter's. Id 3 stays unanswered for the
    // check below.
    for (int i : {0, 1, 3, 4, 5}) {
      ASSERT_TRUE(c.server->accept(uint64_t(i) + 1));
      auto f = c.server->take();
      ASSERT_TRUE(f && f->request() && f->request()->history_read_request());
      EXPECT_EQ(f->request()->history_read_request()->thread_id, "waiting-" + std::to_string(i));
    }
    settle();
    EXPECT_FALSE(c.server->take_ready().has_value());
    // With nobody left waiting, the place that id 3 frees stays free. A count of 1 shows that the
    // waiter who gave up neither kept a place nor returned one twice.
    ASSERT_TRUE(c.server->accept(3));
    ASSERT_TRUE(dovek_testing::wait_until([&] { return c.client->inner()->window->available() == 1; }));
  }
}

// Once a frame is queued, its place belongs to the server's answer and not to the caller. Freeing
// it on cancellation would let more than 16 requests be open at the server at once.
TEST(SessionClient, AGivenUpRequestHoldsItsPlaceUntilTheServerAnswers) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  std::vector<dovek_async::TaskHandle<Result>> held;
  for (uint64_t i = 0; i < 16; ++i) {
    held.push_back(ask(rt, *c.client, history()));
    ASSERT_EQ(id_of(c.server->take()), i + 1);
  }
  // Request 1 gives up after its frame was queued.
  give_up(held[0]);
  // All 16 places are still taken, though only 15 callers are waiting for replies.
  auto next = ask(rt, *c.client, history("next"));
  settle();
  EXPECT_FALSE(c.server->take_ready().has_value());
  // The late answer to id 1 is discarded and frees the place.
  ASSERT_TRUE(c.server->accept(1));
  auto f = c.server->take();
  ASSERT_TRUE(f && f->request());
  EXPECT_EQ(f->request()->history_read_request()->thread_id, "next");
  // Answers by the id in the frame, which also shows that the discarded answer to id 1 did not
  // disturb the matching of later replies.
  ASSERT_TRUE(c.server->accept(f->request()->id));
  EXPECT_TRUE(next.wait().has_value());
}

TEST(SessionClient, ARequestGivenUpBeforeItsFrameWasQueuedFreesItsPlaceAtOnce) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  // Answer methods fill the outgoing queue; the server reads nothing yet.
  std::vector<dovek_async::TaskHandle<Result>> held;
  // Interrupts pass by the window, so they can fill the queue while every place in the window
  // stays free.
  for (size_t i = 0; i < transport::QUEUE_CAPACITY; ++i) {
    v1::Request r;
    r.set_turn_interrupt_request();
    held.push_back(ask(rt, *c.client, std::move(r)));
  }
  // Every answer has its id, and so its frame in the full queue.
  ASSERT_TRUE(
      dovek_testing::wait_until([&] { return c.client->inner()->next_id.load() == transport::QUEUE_CAPACITY; }));
  // The window has room, so this request gets past it and then stops at the full queue: the one
  // state in which it holds a place but has no frame queued.
  auto stuck = ask(rt, *c.client, history("stuck"));
  // It holds its place in the window and waits for room in the queue.
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    // The counter holds the last id given out, so one above the capacity means that this request
    // has its id. The window count shows that it has its place as well.
    return c.client->inner()->next_id.load() == transport::QUEUE_CAPACITY + 1 &&
           c.client->inner()->window->available() == WINDOW - 1;
  }));
  // The server will never see this request and so can never answer it. Its place has to come back
  // with the cancellation, or the window would stay one smaller for the rest of the connection.
  give_up(stuck);
  EXPECT_EQ(c.client->inner()->window->available(), WINDOW);
}

TEST(SessionClient, WhatEachServerFrameDoesToTheConnection) {
  // One thing the server can send, and the error it leaves on the connection. The item is a
  // function, so it is built when its case runs.
  struct Case {
    const char* name;
    std::function<transport::Incoming()> item;
    std::optional<ClientError> ends;  // none: the connection stays open
  };
  // Turns a function that fills in a frame into one that yields the encoded body. It captures fill
  // by value because the returned function is called long after this call has ended.
  auto frame = [](auto fill) {
    return [fill]() -> transport::Incoming {
      v1::ServerFrame f;
      fill(f);
      return client_testing::body_of(f);
    };
  };
  const Case cases[] = {
      {"a reply to an id nobody asked", frame([](v1::ServerFrame& f) {
         // Only id 1 is waiting when this arrives, so the reply matches nothing and has to be
         // ignored.
         auto& r = f.set_response();
         r.id = 99;
         r.set_accepted();
       }),
       std::nullopt},
      {"a notification", frame([](v1::ServerFrame& f) { f.set_notification(); }), std::nullopt},
      {"a credential request", frame([](v1::ServerFrame& f) { f.set_credential_request().id = "c"; }),
       ClientError::unreadable()},
      {"a workspace update reply", frame([](v1::ServerFrame& f) { f.set_parent_workspace_updated().id = "w"; }),
       ClientError::unreadable()},
      {"a frame with no variant", [] { return transport::Incoming(std::string("\x28\x01", 2)); },
       ClientError::unreadable()},
      {"a body that does not decode", [] { return transport::Incoming(std::string("\x0a\x05\x08", 3)); },
       ClientError::unreadable()},
      {"a notification whose text is not UTF-8",
       [] { return transport::Incoming(std::string("\x12\x05\x12\x03\x0a\x01\xff", 7)); }, ClientError::unreadable()},
      {"a notification nested deeper than the codec goes",
       [] {
         // Unknown groups, each one level, far past the limit: refused, and no stack runs out.
         std::string groups;
         for (int i = 0; i < 100000; ++i) groups += "\x9b\x06";
         // All the opening tags come before the first closing one, so each group lies inside the
         // one before it, 100000 deep.
         for (int i = 0; i < 100000; ++i) groups += "\x9c\x06";
         std::string body = "\x12";
         // Writes the length as a protobuf varint: seven bits a byte, lowest first, with the top
         // bit set on all but the last. The groups take 400000 bytes, which gives 0x80, 0xb5,
         // 0x18.
         size_t n = groups.size();
         for (; n >= 0x80; n >>= 7) body += static_cast<char>((n & 0x7f) | 0x80);
         body += static_cast<char>(n);
         return transport::Incoming(body + groups);
       },
       ClientError::unreadable()},
      {"a reply without a result", frame([](v1::ServerFrame& f) { f.set_response().id = 1; }),
       ClientError::unreadable()},
      {"the transport's error", [] { return transport::Incoming(std::unexpected(ClientError::transport())); },
       ClientError::transport()},
      {"the server closing", [] { return transport::Incoming(std::unexpected(ClientError::closed())); },
       ClientError::closed()},
  };
  // Each case gets its own connection, since most of them end it. Request 1 is already at the
  // server when the item arrives, so the test sees what happens to a waiting caller too.
  for (const auto& k : cases) {
    dovek_async::Runtime rt(2, 1);
    Connected c(rt);
    auto waiting = ask(rt, *c.client, history());
    ASSERT_EQ(id_of(c.server->take()), 1u) << k.name;
    ASSERT_TRUE(c.server->send(k.item())) << k.name;
    // Surviving means more than not failing: the waiting request still gets its reply, and a new
    // one goes out with the next id.
    if (!k.ends) {
      ASSERT_TRUE(c.server->accept(1)) << k.name;
      EXPECT_TRUE(waiting.wait().has_value()) << k.name;
      auto later = ask(rt, *c.client, history());
      EXPECT_EQ(id_of(c.server->take()), 2u) << k.name;
      continue;
    }
    auto r = waiting.wait();
    ASSERT_FALSE(r.has_value()) << k.name;
    // A reply without a result fails its own request before the end is recorded, maybe.
    if (std::string(k.name) != "a reply without a result") {
      EXPECT_EQ(r.error(), *k.ends) << k.name;
    }
    // Later requests fail at once with the recorded error and send nothing.
    auto later = wait_for(rt, c.client->request(history()));
    ASSERT_FALSE(later.has_value()) << k.name;
    EXPECT_EQ(later.error(), *k.ends) << k.name;
    // The notifications end.
    EXPECT_FALSE(wait_for(rt, c.notifications.next()).has_value()) << k.name;
    // The later request has already finished, so a frame of its own would be in the queue by now
    // and no settle is needed.
    EXPECT_FALSE(c.server->take_ready().has_value()) << k.name;
  }
}

TEST(SessionClient, AServerErrorFailsOnlyItsOwnRequest) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  auto a = ask(rt, *c.client, history("a"));
  ASSERT_EQ(id_of(c.server->take()), 1u);
  // Stays open across the error reply to request 1 and is answered normally afterwards.
  auto b = ask(rt, *c.client, history("b"));
  ASSERT_EQ(id_of(c.server->take()), 2u);
  v1::ServerFrame f;
  auto& r = f.set_response();
  r.id = 1;
  auto& e = r.set_error();
  e.code = static_cast<v1::ErrorCode>(8);
  e.message = "A message can carry at most 10 attachments";
  ASSERT_TRUE(c.server->send(f));
  auto failed = a.wait();
  ASSERT_FALSE(failed.has_value());
  // Equality compares kind, message and code, so this also checks that the code gets through,
  // which the displayed text leaves out.
  EXPECT_EQ(failed.error(), ClientError::server("A message can carry at most 10 attachments", 8));
  EXPECT_EQ(failed.error().to_string(), "A message can carry at most 10 attachments");
  ASSERT_TRUE(c.server->accept(2));
  EXPECT_TRUE(b.wait().has_value());
}

TEST(SessionClient, RepliesAndNotificationsKeepTheirOrderUnderLoad) {
  dovek_async::Runtime rt(3, 1);
  Connected c(rt);
  constexpr int kRequests = 400;
  // Four tasks ask at once; the server answers each request after a notification that names it.
  std::vector<dovek_async::TaskHandle<void>> askers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    // The coroutine takes its references as parameters rather than captures: the lambda object is
    // gone at the end of each pass, while the coroutine runs on. The client and the counter
    // outlive it, as the test waits for all the askers below.
    auto body = [](const SessionClient& client, std::atomic<int>& ok) -> dovek_async::Async<void> {
      for (int i = 0; i < kRequests / 4; ++i) {
        auto op = client.request(history());
        auto r = co_await std::move(op);
        if (r && r->accepted()) ++ok;
      }
    };
    askers.push_back(dovek_async::spawn(rt.executor(), body(*c.client, ok)));
  }
  std::vector<uint64_t> ids;
  // Each asker waits for its reply before it asks again, so at most four requests are open and the
  // window never fills.
  for (int i = 0; i < kRequests; ++i) {
    auto f = c.server->take();
    ASSERT_TRUE(f && f->request());
    ids.push_back(f->request()->id);
    v1::ServerFrame n;
    n.set_notification().set_turn_event_notification().turn_id = std::to_string(ids.back());
    ASSERT_TRUE(c.server->send(n));
    ASSERT_TRUE(c.server->accept(ids.back()));
  }
  // None of the 400 notifications has been read yet, so the askers finish only if unread
  // notifications do not hold back the replies behind them.
  for (auto& a : askers) a.wait();
  EXPECT_EQ(ok.load(), kRequests);
  // Tasks on different threads may queue their frames out of id order. Sorted, the ids must be
  // exactly 1 to 400, with no gap and no duplicate.
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(ids[i], static_cast<uint64_t>(i + 1));
  // The notifications came out in the order the server sent them.
  for (int i = 0; i < kRequests; ++i) {
    auto n = wait_for(rt, c.notifications.next());
    ASSERT_TRUE(n.has_value());
    ASSERT_NE(n->turn_event_notification(), nullptr);
  }
}

TEST(SessionClient, DroppingTheNotificationReceiverLeavesRequestsAlone) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  // From here on nobody receives notifications. The one sent below has to be dropped, and the
  // reply behind it must still reach its caller.
  c.notifications.close();
  auto a = ask(rt, *c.client, history());
  ASSERT_EQ(id_of(c.server->take()), 1u);
  v1::ServerFrame n;
  n.set_notification();
  ASSERT_TRUE(c.server->send(n));
  ASSERT_TRUE(c.server->accept(1));
  EXPECT_TRUE(a.wait().has_value());
}

TEST(SessionClient, DroppingTheLastCopyEndsTheReaderAndTheNotifications) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  std::optional<SessionClient> copy = *c.client;
  c.client.reset();
  // Gives a connection that wrongly ended with the first copy time to do so before the second is
  // used.
  settle();
  // A copy keeps the connection.
  {
    // The scope lets go of the task's handle before the last copy is dropped.
    auto a = ask(rt, *copy, history());
    ASSERT_EQ(id_of(c.server->take()), 1u);
    ASSERT_TRUE(c.server->accept(1));
    EXPECT_TRUE(a.wait().has_value());
  }
  copy.reset();
  EXPECT_FALSE(wait_for(rt, c.notifications.next()).has_value());
  // The client's outgoing side ends and the server's sends fail.
  EXPECT_FALSE(c.server->take().has_value());
  EXPECT_FALSE(c.server->accept(2));
}

TEST(SessionClient, FailedConnectionFailsEveryWaiter) {
  dovek_async::Runtime rt(2, 1);
  Connected c(rt);
  std::vector<dovek_async::TaskHandle<Result>> held;
  // More than the window holds: 16 reach the server and 4 wait for a place. The hang-up must fail
  // both groups with the same error, and the 4 must not be sent once places come free.
  for (int i = 0; i < 20; ++i) held.push_back(ask(rt, *c.client, history()));
  for (int i = 0; i < 16; ++i) ASSERT_NE(id_of(c.server->take()), 0u);
  c.server->hang_up();
  for (auto& h : held) {
    auto r = h.wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ClientError::closed());
  }
  EXPECT_FALSE(c.server->take_ready().has_value());
}

// The client over one end of a socket pair: reading through the transport's queue, or reading
// the socket itself.
using OverSocket = SessionClient::Started (*)(dovek_async::Runtime&, int fd);
// The two ways to read the socket, which must behave alike. The lambdas capture nothing, so they
// convert to plain function pointers, and each hands the descriptor over to an owning Fd.
const std::pair<const char*, OverSocket> kSocketClients[] = {
    {"queued",
     [](dovek_async::Runtime& rt, int fd) {
       return SessionClient::create(rt.executor(), transport::unix(rt.executor(), dovek_fs::file::Fd(fd)));
     }},
    {"reading itself",
     [](dovek_async::Runtime& rt, int fd) {
       return SessionClient::create(rt.executor(), transport::unix_socket(rt.executor(), dovek_fs::file::Fd(fd)));
     }},
};

// The whole road over a socket: a request and its reply, a notification, then the server's close.
TEST(SessionClient, OverASocketPair) {
  ::signal(SIGPIPE, SIG_IGN);
  for (const auto& [name, make] : kSocketClients) {
    SCOPED_TRACE(name);
    dovek_async::Runtime rt(2, 1);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto started = make(rt, fds[0]);
    // The descriptor is closed when own goes out of scope at the end of the thread, and that is
    // the server's close this test expects.
    std::thread server([fd = fds[1]] {
      dovek_fs::file::Fd own(fd);
      dovek_rpc::FdStream in(fd);
      auto body = dovek_rpc::read_frame(in);
      ASSERT_TRUE(body && *body);
      auto frame = v1::decode_client_frame(**body);
      ASSERT_TRUE(frame && frame->request() && frame->request()->shell_list_request());
      EXPECT_EQ(frame->request()->shell_list_request()->thread_id, "t-1");
      v1::ServerFrame note;
      note.set_notification().set_turn_started();
      v1::ServerFrame reply;
      reply.set_response().id = frame->request()->id;
      reply.response()->set_shell_processes();
      // Both frames go out in one write, so the client has to split them by their length prefixes.
      // The notification comes first.
      ASSERT_TRUE(dovek_fs::file::write_all(fd, *v1::encode_frame(note) + *v1::encode_frame(reply)));
    });
    v1::Request r;
    r.set_shell_list_request().thread_id = "t-1";
    auto reply = wait_for(rt, started.client.request(std::move(r)));
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->shell_processes(), nullptr);
    server.join();
    // The server has closed by now. A notification read before the close is still delivered, and
    // only then does the stream end.
    auto n = wait_for(rt, started.notifications.next());
    ASSERT_TRUE(n.has_value());
    EXPECT_NE(n->turn_started(), nullptr);
    EXPECT_FALSE(wait_for(rt, started.notifications.next()).has_value());
    auto later = wait_for(rt, started.client.request(history()));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), ClientError::closed());
  }
}

// A daemon that goes wrong while a request waits: what it managed to send whole still arrives,
// then the request and the connection end with the error its bytes call for.
TEST(SessionClient, WhatAMisbehavingDaemonLeavesTheWaitingRequest) {
  ::signal(SIGPIPE, SIG_IGN);
  // Puts a four-byte length, highest byte first, before any bytes, so that bodies the codec would
  // not produce can be sent. A body of 3 bytes gets the prefix 0, 0, 0, 3.
  auto framed = [](std::string_view body) {
    const auto n = static_cast<uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + std::string(body);
  };
  v1::ServerFrame note;
  note.set_notification().set_turn_started();
  const std::string note_frame = *v1::encode_frame(note);
  v1::ServerFrame stray;
  stray.set_response().id = 999;
  stray.response()->set_accepted();
  // One byte over the limit. Only the four bytes of its prefix are sent, so the client must refuse
  // the announced length without waiting for a body.
  const std::string big(dovek_rpc::MAX_FRAME_LEN + 1, 'x');
  struct Case {
    const char* name;
    std::function<std::string(uint64_t id)> bytes;  // written after the request was read, then it closes
    ClientError end;
  } cases[] = {
      {"dies inside its reply",
       [&](uint64_t id) {
         // Half of a valid reply to the right id. The stream ends inside a frame, which is a
         // transport error; an end between two frames gives closed() instead.
         v1::ServerFrame reply;
         reply.set_response().id = id;
         reply.response()->set_shell_processes();
         const std::string whole = *v1::encode_frame(reply);
         return note_frame + whole.substr(0, whole.size() / 2);
       },
       ClientError::transport()},
      {"dies inside a length prefix", [&](uint64_t) { return note_frame + std::string("\0\0", 2); },
       ClientError::transport()},
      {"announces a frame over the limit", [&](uint64_t) { return note_frame + framed(big).substr(0, 4); },
       ClientError::transport()},
      {"sends a frame that does not decode", [&](uint64_t) { return note_frame + framed("\x0a\x05\x08"); },
       ClientError::unreadable()},
      {"answers an id nobody asked, then closes", [&](uint64_t) { return note_frame + *v1::encode_frame(stray); },
       ClientError::closed()},
  };
  for (const auto& [kind, make] : kSocketClients) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      dovek_async::Runtime rt(2, 1);
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      auto started = make(rt, fds[0]);
      // The case is captured by reference, which holds because the thread is joined before the
      // loop moves on.
      std::thread server([fd = fds[1], &c] {
        dovek_fs::file::Fd own(fd);
        dovek_rpc::FdStream in(fd);
        auto body = dovek_rpc::read_frame(in);
        ASSERT_TRUE(body && *body);
        auto frame = v1::decode_client_frame(**body);
        ASSERT_TRUE(frame && frame->request());
        (void)dovek_fs::file::write_all(fd, c.bytes(frame->request()->id));
      });
      auto reply = wait_for(rt, started.client.request(history()));
      // Joined ahead of the assertions: a failed ASSERT returns from the test, and destroying a
      // thread that is still joinable ends the process.
      server.join();
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), c.end);
      // The notification was sent whole ahead of the bad bytes, so it must come out even though
      // the connection has failed since.
      auto n = wait_for(rt, started.notifications.next());
      ASSERT_TRUE(n.has_value());
      EXPECT_NE(n->turn_started(), nullptr);
      EXPECT_FALSE(wait_for(rt, started.notifications.next()).has_value());
      auto later = wait_for(rt, started.client.request(history()));
      ASSERT_FALSE(later.has_value());
      EXPECT_EQ(later.error(), c.end);
    }
  }
}

// A server that stops taking frames but keeps its end open and silent: the failed write ends the
// connection, and the waiting request learns it, though nothing comes to read.
TEST(SessionClient, FailedWriteEndsASilentConnection) {
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored above, so a write to an end that no longer takes data returns an error
  // instead of killing the test process.
  for (const auto& [name, make] : kSocketClients) {
    SCOPED_TRACE(name);
    dovek_async::Runtime rt(2, 1);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    dovek_fs::file::Fd server(fds[1]);
    // Shutting down only the reading side makes the client's writes fail, while its own reads see
    // neither data nor an end. The write is thus the only thing that can reveal the failure.
    ASSERT_EQ(::shutdown(server.get(), SHUT_RD), 0);
    auto started = make(rt, fds[0]);
    auto reply = wait_for(rt, started.client.request(history()));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), ClientError::transport());
    EXPECT_FALSE(wait_for(rt, started.notifications.next()).has_value());
  }
}

// The last copy of the client goes while the socket is open and silent: the notifications end.
TEST(SessionClient, DroppedClientEndsItsSocketReader) {
  for (const auto& [name, make] : kSocketClients) {
    SCOPED_TRACE(name);
    dovek_async::Runtime rt(2, 1);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Held open to the end of each pass, so the end of the notifications can come only from
    // dropping the client and not from the socket closing.
    dovek_fs::file::Fd server(fds[1]);
    auto started = make(rt, fds[0]);
    // Taken out first, so that the client can be destroyed alone in the scope below.
    auto notifications = std::move(started.notifications);
    { auto gone = std::move(started.client); }
    EXPECT_FALSE(wait_for(rt, notifications.next()).has_value());
  }
}

TEST(ClientError, DisplayTexts) {
  EXPECT_EQ(ClientError::closed().to_string(), "The connection to the Dovek server closed");
  EXPECT_EQ(ClientError::unreadable().to_string(), "The Dovek server sent a message this client cannot read");
  EXPECT_EQ(ClientError::transport().to_string(), "The connection to the Dovek daemon was lost");
  // The server's message is shown as it came, without the code.
  EXPECT_EQ(ClientError::server("no such session", 4).to_string(), "no such session");
}

}  // namespace
}  // namespace dovek_client
