// The host's serve loop against a stand-in relay on 127.0.0.1: enrolment, sessions, relay
// streams to a local end that echoes, drops and reconnects, renewal and stopping.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/completion_outbox.h"
#include "dovek-auth/error.h"
#include "dovek-remote/fake_relay_testing.h"
#include "dovek-remote/host.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_remote::host {
namespace {

namespace st = dovek_remote::status;
using dovek_remote::relay_testing::FakeRelay;
namespace hv1 = dovek_hosts_protocol::v1;
using dovek_runtime::credentials::AccessCredential;
using namespace std::chrono_literals;

// Hands out tok-1, tok-2, ...: a new one whenever the caller says the last is stale.
class CountingCredentials final : public dovek_runtime::credentials::CredentialProvider {
 public:
  explicit CountingCredentials(std::optional<dovek_auth::token::Expiry> expiry = std::nullopt) : expiry_(expiry) {}
  dovek_async::Async<std::expected<AccessCredential, dovek_runtime::Error>> credential(
      std::optional<std::string> stale) const override {
    std::lock_guard lock(mu_);
    stale_seen.push_back(stale.value_or(""));
    if (fail) co_return std::unexpected(dovek_runtime::Error::auth(dovek_auth::error::AuthError::not_logged_in()));
    const size_t call = stale_seen.size() - 1;
    if (call < failures.size() && failures[call])
      co_return std::unexpected(dovek_runtime::Error::auth(failures[call]()));
    if (stale && *stale == current_) ++n_;
    current_ = "tok-" + std::to_string(n_);
    co_return AccessCredential{.token = current_, .account = "issuer\nsub", .expires_at = expiry_};
  }
  dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>{};
  }
  std::optional<std::string> signed_in_account() const override { return "issuer\nsub"; }

  mutable std::vector<std::string> stale_seen;
  bool fail = false;
  // The requests, by number from 0, that fail with the error made here; the others succeed.
  std::vector<std::function<dovek_auth::error::AuthError()>> failures;

 private:
  std::optional<dovek_auth::token::Expiry> expiry_;
  mutable std::mutex mu_;
  mutable int n_ = 1;
  mutable std::string current_;
};

// Each stream's local end answers every frame with "echo:" and the frame.
class EchoLauncher final : public streams::Launcher {
 public:
  explicit EchoLauncher(dovek_async::Executor ex) : ex_(std::move(ex)) {}
  std::expected<void, Error> launch(const std::string& stream_id, streams::Input input,
                                    streams::Events events) override {
    if (stream_id == "refused") return std::unexpected(Error::failed("no local end"));
    dovek_async::detach(ex_, echo(stream_id, std::move(input), std::move(events)));
    return {};
  }

 private:
  static dovek_async::Async<void> echo(std::string id, streams::Input input, streams::Events events) {
    for (;;) {
      auto next = input->receive();
      auto frame = co_await std::move(next);
      if (!frame) co_return;
      streams::StreamEvent event{streams::StreamEvent::Frame{id, "echo:" + *frame}};
      auto send = events->send(std::move(event));
      if (!co_await std::move(send)) co_return;
    }
  }
  dovek_async::Executor ex_;
};

hv1::ServeResponse open(const std::string& id) {
  hv1::ServeResponse m;
  m.set_open().stream_id = id;
  return m;
}
hv1::ServeResponse frame(const std::string& id, uint64_t seq, std::string bytes) {
  hv1::ServeResponse m;
  auto& f = m.set_frame();
  f.stream_id = id;
  f.seq = seq;
  f.frame = std::move(bytes);
  return m;
}

bool has_ack(const std::vector<hv1::ServeRequest>& got, const std::string& id, uint64_t seq, size_t times = 1) {
  return static_cast<size_t>(std::count_if(got.begin(), got.end(), [&](const hv1::ServeRequest& r) {
           return r.ack() && r.ack()->stream_id == id && r.ack()->seq == seq;
         })) >= times;
}
size_t frames_with(const std::vector<hv1::ServeRequest>& got, const std::string& id, uint64_t seq,
                   const std::string& bytes) {
  return static_cast<size_t>(std::count_if(got.begin(), got.end(), [&](const hv1::ServeRequest& r) {
    return r.frame() && r.frame()->stream_id == id && r.frame()->seq == seq && r.frame()->frame == bytes;
  }));
}
bool has_end(const std::vector<hv1::ServeRequest>& got, const std::string& id) {
  return std::any_of(got.begin(), got.end(),
                     [&](const hv1::ServeRequest& r) { return r.end() && r.end()->stream_id == id; });
}

class RelayHostTest : public ::testing::Test {
 protected:
  RelayHostParts parts(std::shared_ptr<CountingCredentials> creds = std::make_shared<CountingCredentials>()) {
    credentials = creds;
    return RelayHostParts{
        .relay = *relay::Relay::create(fake.url()),
        .installation_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427",
        .name = "Studio",
        .machine = this_machine("1.2.3"),
        .credentials = creds,
        .launcher = std::make_shared<EchoLauncher>(rt.executor()),
        .protocol_version = kProtocolVersion,
        .sleep = [this](Clock::duration d) -> dovek_async::Async<void> {
          {
            std::lock_guard lock(mu);
            waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
          }
          co_await dovek_async::sleep_for(5ms);
        },
    };
  }
  using Clock = std::chrono::steady_clock;

  dovek_async::TaskHandle<std::expected<void, Error>> start(RelayHostParts p) {
    host = std::make_shared<RelayHost>(std::move(p));
    return dovek_async::spawn(rt.loop(0).executor(), host->serve(status, stop));
  }
  // The serve task of one case of a table, against the case's own relay, with the waits, the stop
  // and the status made anew.
  dovek_async::TaskHandle<std::expected<void, Error>> start_anew(FakeRelay& relay, RelayHostParts p) {
    p.relay = *relay::Relay::create(relay.url());
    {
      std::lock_guard lock(mu);
      waits.clear();
    }
    stop = StopSignal();
    status = std::make_shared<st::StatusCell>();
    return start(std::move(p));
  }
  // The status as the serve task's loop has it.
  st::RelayStatus shown() {
    auto read = [](st::StatusSender s) -> dovek_async::Async<st::RelayStatus> { co_return s->get(); };
    return dovek_async::spawn(rt.loop(0).executor(), read(status)).wait();
  }
  std::vector<std::chrono::seconds> recorded() {
    std::lock_guard lock(mu);
    return waits;
  }

  FakeRelay fake;
  dovek_async::Runtime rt{2, 1};
  std::shared_ptr<CountingCredentials> credentials;
  std::shared_ptr<RelayHost> host;
  st::StatusSender status = std::make_shared<st::StatusCell>();
  StopSignal stop;
  std::mutex mu;
  std::vector<std::chrono::seconds> waits;
};

TEST_F(RelayHostTest, CarriesAStreamAndReplaysItAfterTheRelayDrops) {
  auto task = start(parts());
  ASSERT_TRUE(fake.wait_hellos(1));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return shown() == st::RelayStatus{st::Connected{"Studio"}}; }, 5s));

  // Enrolment told the relay who this is, with the bearer token.
  ASSERT_EQ(fake.enrolments().size(), 1u);
  auto enrolled = dovek_formats::protobuf::decode<hv1::EnrollHostRequest>(fake.enrolments()[0].message());
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->installation_id, "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  EXPECT_EQ(enrolled->name, "Studio");
  EXPECT_EQ(enrolled->app_version, "1.2.3");
  EXPECT_FALSE(enrolled->os.empty());
  EXPECT_FALSE(enrolled->arch.empty());
  EXPECT_EQ(fake.enrolments()[0].header("authorization"), "Bearer tok-1");
  const auto first = fake.hellos()[0];
  EXPECT_EQ(first.host_id, "host-1");
  EXPECT_EQ(first.protocol_version, 52u);
  EXPECT_TRUE(first.streams.empty());

  fake.send(open("s1"));
  fake.send(frame("s1", 1, "hi"));
  ASSERT_TRUE(
      fake.wait_for([](const auto& got) { return has_ack(got, "s1", 1) && frames_with(got, "s1", 1, "echo:hi"); }));
  // A repeat is acknowledged with the position reached and not delivered again; a stream the
  // local side refuses is ended at once.
  fake.send(frame("s1", 1, "hi"));
  fake.send(frame("s1", 2, "again"));
  fake.send(open("refused"));
  ASSERT_TRUE(fake.wait_for([](const auto& got) {
    return has_ack(got, "s1", 1, 2) && frames_with(got, "s1", 2, "echo:again") && has_end(got, "refused");
  }));
  EXPECT_EQ(frames_with(fake.received(), "s1", 1, "echo:hi"), 1u);

  // The relay comes back holding only the first of the host's frames: the second is resent with
  // its number, and the hello says how far the host got.
  hv1::StreamCursor held;
  held.stream_id = "s1";
  held.host_received = 1;
  fake.ready_with({held});
  fake.drop();
  ASSERT_TRUE(fake.wait_hellos(2));
  EXPECT_EQ(fake.hellos()[1].streams.size(), 1u);
  EXPECT_EQ(fake.hellos()[1].streams[0].stream_id, "s1");
  EXPECT_EQ(fake.hellos()[1].streams[0].host_received, 2u);
  ASSERT_TRUE(fake.wait_for([](const auto& got) { return frames_with(got, "s1", 2, "echo:again") == 2; }));
  EXPECT_EQ(frames_with(fake.received(), "s1", 1, "echo:hi"), 1u);
  EXPECT_EQ(recorded(), (std::vector<std::chrono::seconds>{1s}));
  EXPECT_EQ(fake.enrolments().size(), 1u);

  // Stopping ends every open stream at the relay first.
  stop.fire();
  auto ended = task.wait();
  EXPECT_TRUE(ended.has_value());
  EXPECT_TRUE(has_end(fake.received(), "s1"));
}

// Each lost session is followed by a wait of 1 s: the back-off starts again at every answer.
TEST_F(RelayHostTest, ARelayThatDropsAfterEveryHelloIsRetriedAfterOneSecondEachTime) {
  auto task = start(parts());
  auto connected = [&] { return shown() == st::RelayStatus{st::Connected{"Studio"}}; };
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(fake.wait_hellos(n));
    ASSERT_TRUE(dovek_testing::wait_until([&] { return connected() && fake.live() == 1; }, 5s));
    fake.drop();
  }
  ASSERT_TRUE(fake.wait_hellos(4));
  EXPECT_EQ(recorded(), (std::vector<std::chrono::seconds>{1s, 1s, 1s}));
  stop.fire();
  EXPECT_TRUE(task.wait().has_value());
}

// A relay that refuses the first serve call on its head is tried again after the back-off of a
// lost session. A refused sign-in makes the token just used stale, so the next call carries a
// fresh one; an unavailable relay gets the same token again. The fake writes the refusal and the
// stream's reset behind it in one write, as gRPC servers do.
TEST_F(RelayHostTest, AServeRefusedAtOnceIsRetriedAfterOneSecond) {
  struct Case {
    uint32_t code;
    std::string message;
    bool reset;
    std::vector<std::string> tokens;
    std::vector<std::string> stale;  // what each credential request passed as stale
  };
  const Case cases[] = {
      {16, "serve refused", true, {"Bearer tok-1", "Bearer tok-2"}, {"", "", "tok-1"}},
      {14, "", true, {"Bearer tok-1", "Bearer tok-1"}, {"", "", ""}},
      {16, "serve refused", false, {"Bearer tok-1", "Bearer tok-2"}, {"", "", "tok-1"}},
      {14, "", false, {"Bearer tok-1", "Bearer tok-1"}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    const std::string row = std::to_string(c.code) + (c.reset ? " reset" : "");
    FakeRelay relay;
    relay.refuse_serves(1, c.code, c.message, c.reset);
    auto p = parts();
    p.relay = *relay::Relay::create(relay.url());
    {
      std::lock_guard lock(mu);
      waits.clear();
    }
    stop = StopSignal();
    auto task = start(std::move(p));
    ASSERT_TRUE(relay.wait_hellos(1)) << row;
    ASSERT_TRUE(dovek_testing::wait_until([&] { return shown() == st::RelayStatus{st::Connected{"Studio"}}; }, 5s));
    EXPECT_EQ(recorded(), (std::vector<std::chrono::seconds>{1s})) << row;
    EXPECT_EQ(relay.serve_tokens().size(), 2u) << row;
    EXPECT_EQ(relay.serve_tokens(), c.tokens) << row;
    EXPECT_EQ(relay.enrolments().size(), 1u) << row;
    stop.fire();
    EXPECT_TRUE(task.wait().has_value()) << row;
    EXPECT_EQ(credentials->stale_seen, c.stale) << row;
  }
}

// A stop while the loop waits to reconnect ends it at once, not at the end of the wait.
TEST_F(RelayHostTest, AStopDuringTheReconnectDelayReturnsAtOnce) {
  auto p = parts();
  p.sleep = [this](Clock::duration d) -> dovek_async::Async<void> {
    {
      std::lock_guard lock(mu);
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    }
    co_await dovek_async::sleep_for(1h);
  };
  auto task = start(std::move(p));
  ASSERT_TRUE(fake.wait_hellos(1));
  // Dropped only once the answer is in.
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] { return shown() == st::RelayStatus{st::Connected{"Studio"}} && fake.live() == 1; }, 5s));
  fake.drop();
  ASSERT_TRUE(dovek_testing::wait_until([&] { return recorded().size() == 1; }, 5s));
  const auto stopped = Clock::now();
  stop.fire();
  EXPECT_TRUE(task.wait().has_value());
  EXPECT_LT(Clock::now() - stopped, 5s);
  EXPECT_EQ(fake.hellos().size(), 1u);
}

// Local ends that the test drives: what they send is put on the events queue by the test.
class KeptLauncher final : public streams::Launcher {
 public:
  std::expected<void, Error> launch(const std::string&, streams::Input input, streams::Events events) override {
    std::lock_guard lock(mu_);
    inputs_.push_back(std::move(input));
    events_ = std::move(events);
    return {};
  }
  size_t launched() const {
    std::lock_guard lock(mu_);
    return inputs_.size();
  }
  streams::Events events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<streams::Input> inputs_;
  streams::Events events_;
};

// While the relay is away, local output goes into the table: the next hello leaves out a stream
// that ended meanwhile (and no end is sent for it), and a frame made meanwhile is resent with the
// number the table gave it.
TEST_F(RelayHostTest, LocalOutputDuringTheReconnectDelayIsTakenIntoTheTable) {
  auto launcher = std::make_shared<KeptLauncher>();
  auto p = parts();
  p.launcher = launcher;
  std::atomic<bool> release{false};
  p.sleep = [this, &release](Clock::duration d) -> dovek_async::Async<void> {
    {
      std::lock_guard lock(mu);
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    }
    while (!release.load()) co_await dovek_async::sleep_for(5ms);
  };
  auto task = start(std::move(p));
  ASSERT_TRUE(fake.wait_hellos(1));
  fake.send(open("s1"));
  fake.send(open("s2"));
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] {
        return launcher->launched() == 2 && fake.live() == 1 && shown() == st::RelayStatus{st::Connected{"Studio"}};
      },
      5s));
  hv1::StreamCursor held;
  held.stream_id = "s1";
  held.host_received = 0;
  fake.ready_with({held});
  fake.drop();
  ASSERT_TRUE(dovek_testing::wait_until([&] { return recorded().size() == 1; }, 5s));

  auto events = launcher->events();
  ASSERT_TRUE(events->send_blocking(streams::StreamEvent{streams::StreamEvent::End{"s2"}}));
  ASSERT_TRUE(events->send_blocking(streams::StreamEvent{streams::StreamEvent::Frame{"s1", "late"}}));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !events->ready(); }, 5s));
  release.store(true);

  ASSERT_TRUE(fake.wait_hellos(2));
  const auto second = fake.hellos()[1];
  ASSERT_EQ(second.streams.size(), 1u);
  EXPECT_EQ(second.streams[0].stream_id, "s1");
  ASSERT_TRUE(fake.wait_for([](const auto& got) { return frames_with(got, "s1", 1, "late") == 1; }));
  EXPECT_FALSE(has_end(fake.received(), "s2"));
  stop.fire();
  EXPECT_TRUE(task.wait().has_value());
}

// A local end that takes nothing holds 64 of the relay's frames: each is acknowledged, the next
// one ends the stream at the relay, and a frame after that, for a stream the host no longer
// has, is ended again and not acknowledged. The serve session goes on.
TEST_F(RelayHostTest, TheSixtyFifthFrameForALocalEndThatTakesNoneEndsItsStream) {
  auto launcher = std::make_shared<KeptLauncher>();
  auto p = parts();
  p.launcher = launcher;
  auto task = start(std::move(p));
  ASSERT_TRUE(fake.wait_hellos(1));
  fake.send(open("s1"));
  for (uint64_t n = 1; n <= streams::STREAM_INPUT_CAPACITY + 2; ++n) fake.send(frame("s1", n, "f"));
  auto ends = [](const std::vector<hv1::ServeRequest>& got) {
    return std::count_if(got.begin(), got.end(), [](const hv1::ServeRequest& r) { return r.end() != nullptr; });
  };
  ASSERT_TRUE(fake.wait_for([&](const auto& got) { return ends(got) == 2; }));
  const auto got = fake.received();
  std::vector<uint64_t> acks;
  for (const auto& r : got)
    if (r.ack()) acks.push_back(r.ack()->seq);
  std::vector<uint64_t> want(streams::STREAM_INPUT_CAPACITY);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(acks, want);
  EXPECT_TRUE(has_end(got, "s1"));
  fake.send(open("s2"));
  fake.send(frame("s2", 1, "g"));
  ASSERT_TRUE(fake.wait_for([](const auto& got) { return has_ack(got, "s2", 1); }));
  EXPECT_EQ(fake.hellos().size(), 1u);
  stop.fire();
  EXPECT_TRUE(task.wait().has_value());
}

// A relay that stops reading holds the host's writes back: its window stays shut, the queue to
// it fills, and local output piles up behind the send that waits. A stop then still ends the loop
// at once, without the ends it can no longer send.
TEST_F(RelayHostTest, AStopEndsTheLoopWhileARelayThatStoppedReadingHoldsASendBack) {
  auto launcher = std::make_shared<KeptLauncher>();
  auto p = parts();
  p.launcher = launcher;
  auto task = start(std::move(p));
  ASSERT_TRUE(fake.wait_hellos(1));
  fake.send(open("s1"));
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] { return launcher->launched() == 1 && shown() == st::RelayStatus{st::Connected{"Studio"}}; }, 5s));
  fake.stop_reading();
  auto events = launcher->events();
  // Output until the local queue stays full: the session is held in a send.
  const std::string bytes(4096, 'x');
  int full = 0;
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] {
        bool took = false;
        for (;;) {
          streams::StreamEvent e{streams::StreamEvent::Frame{"s1", bytes}};
          if (events->try_send(e) != dovek_async::TrySend::Sent) break;
          took = true;
        }
        full = took ? 0 : full + 1;
        return full == 40;
      },
      60s));
  stop.fire();
  const bool ended = dovek_testing::wait_until([&] { return task.is_finished(); }, 10s);
  if (!ended) fake.drop();  // lets the send go, so that the test ends either way
  EXPECT_TRUE(ended);
  EXPECT_TRUE(task.wait().has_value());
}

TEST_F(RelayHostTest, EnrolmentRetriesAnUnreachableRelayAndEndsWhenTheMachineIsGone) {
  fake.fail_enrolments(3, 14, "down for maintenance");
  auto task = start(parts());
  ASSERT_TRUE(fake.wait_hellos(1));
  EXPECT_EQ(recorded(), (std::vector<std::chrono::seconds>{1s, 2s, 4s}));
  stop.fire();
  ASSERT_TRUE(task.wait().has_value());

  FakeRelay gone;
  gone.fail_enrolments(1, 7, "This machine was Removed");
  auto p = parts();
  p.relay = *relay::Relay::create(gone.url());
  stop = StopSignal();
  auto ended = start(std::move(p)).wait();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), Error::Kind::Removed);
  EXPECT_EQ(ended.error().to_string(), "This machine was Removed");
}

TEST_F(RelayHostTest, ASignInErrorEndsTheLoopWithoutRetrying) {
  auto creds = std::make_shared<CountingCredentials>();
  creds->fail = true;
  auto ended = start(parts(creds)).wait();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), Error::Kind::SignIn);
  EXPECT_EQ(ended.error().to_string(), "This machine is not signed in to Velmora.");
  EXPECT_TRUE(recorded().empty());
}

// A serve stream that the relay ends with a status that waiting cannot cure ends the loop with
// that error, after the problem was shown; no reconnect is tried.
TEST_F(RelayHostTest, ASessionLostForGoodEndsTheLoop) {
  struct Case {
    uint32_t code;
    std::string message;
    Error::Kind kind;
  };
  const Case cases[] = {
      {5, "no such machine", Error::Kind::Removed}, {7, "The machine was REMOVED by its owner", Error::Kind::Removed},
      {7, "not yours", Error::Kind::SignIn},        {3, "bad hello", Error::Kind::Rejected},
      {9, "update first", Error::Kind::Rejected},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    auto task = start_anew(relay, parts());
    ASSERT_TRUE(relay.wait_hellos(1)) << c.message;
    ASSERT_TRUE(dovek_testing::wait_until(
        [&] { return shown() == st::RelayStatus{st::Connected{"Studio"}} && relay.live() == 1; }, 5s))
        << c.message;
    relay.drop(c.code, c.message);
    auto ended = task.wait();
    ASSERT_FALSE(ended) << c.message;
    EXPECT_EQ(ended.error().kind(), c.kind) << c.message;
    EXPECT_EQ(ended.error().to_string(), c.message);
    EXPECT_EQ(shown(), (st::RelayStatus{st::Connecting{"Studio", c.message}})) << c.message;
    EXPECT_TRUE(recorded().empty()) << c.message;
    EXPECT_EQ(relay.hellos().size(), 1u) << c.message;
  }
}

// A session whose credential cannot be had ends before its serve call: a failure that waiting
// may cure is a lost session shown as the relay out of reach and tried again after the back-off;
// a sign-in error ends the loop.
TEST_F(RelayHostTest, ASessionsCredentialFailureIsLostOrEndsTheLoop) {
  using dovek_auth::error::AuthError;
  auto creds = std::make_shared<CountingCredentials>();
  creds->failures = {nullptr, [] { return AuthError::refresh_failed(false, "timeout"); }};
  auto task = start(parts(creds));
  ASSERT_TRUE(fake.wait_hellos(1));
  EXPECT_EQ(recorded(), (std::vector<std::chrono::seconds>{1s}));
  EXPECT_EQ(fake.serve_tokens(), (std::vector<std::string>{"Bearer tok-1"}));
  stop.fire();
  EXPECT_TRUE(task.wait().has_value());

  FakeRelay relay;
  auto gone = std::make_shared<CountingCredentials>();
  gone->failures = {nullptr, [] { return AuthError::account_changed(); }};
  auto ended = start_anew(relay, parts(gone)).wait();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), Error::Kind::SignIn);
  EXPECT_EQ(ended.error().to_string(), "This machine's signed-in account changed.");
  EXPECT_TRUE(relay.hellos().empty());
  EXPECT_TRUE(recorded().empty());
}

// A relay whose serve stream turns to garbage, or ends inside a message, has lost the session:
// the problem is shown, the host reconnects after the back-off, and its open stream is named in
// the next hello with the position it reached.
TEST_F(RelayHostTest, ABrokenServeStreamIsALostSession) {
  struct Case {
    std::string name;
    std::string bytes;
    bool end;  // the relay ends its stream (OK) right after the bytes
  };
  const Case cases[] = {
      {"not a message", dovek_testing::grpc_frame("\xff\xff\xff"), false},
      {"compressed", std::string("\x01\0\0\0\0", 5), false},
      {"cut inside a message",
       std::string("\0\0\0\0\x10"
                   "ab",
                   7),
       true},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    auto task = start_anew(relay, parts());
    ASSERT_TRUE(relay.wait_hellos(1)) << c.name;
    relay.send(open("s1"));
    relay.send(frame("s1", 1, "hi"));
    ASSERT_TRUE(relay.wait_for([](const auto& got) { return has_ack(got, "s1", 1); })) << c.name;
    relay.send_raw(c.bytes);
    if (c.end) relay.drop(0, "");
    ASSERT_TRUE(relay.wait_hellos(2)) << c.name;
    EXPECT_EQ(recorded(), (std::vector<std::chrono::seconds>{1s})) << c.name;
    ASSERT_EQ(relay.hellos()[1].streams.size(), 1u) << c.name;
    EXPECT_EQ(relay.hellos()[1].streams[0].host_received, 1u) << c.name;
    stop.fire();
    EXPECT_TRUE(task.wait().has_value()) << c.name;
  }
}

// A stop while the relay holds the hello unanswered ends the loop at once, and the serve call
// with it.
TEST_F(RelayHostTest, AStopWhileTheHelloWaitsForItsAnswerReturnsAtOnce) {
  fake.answer_no_hellos();
  auto task = start(parts());
  ASSERT_TRUE(fake.wait_hellos(1));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return fake.live() == 1; }, 5s));
  EXPECT_EQ(shown(), (st::RelayStatus{st::Connecting{"Studio", std::nullopt}}));
  stop.fire();
  EXPECT_TRUE(task.wait().has_value());
  EXPECT_TRUE(dovek_testing::wait_until([&] { return fake.live() == 0; }, 5s));
  EXPECT_TRUE(recorded().empty());
}

// A relay that never answers the hello has lost the session once the answer's time is up: the
// problem names it, and the host tries again after the back-off.
TEST_F(RelayHostTest, AHelloLeftUnansweredIsRetriedWithItsProblemShown) {
  fake.answer_no_hellos();
  auto p = parts();
  p.relay.answer_limit = 200ms;
  auto task = start(std::move(p));
  ASSERT_TRUE(fake.wait_hellos(2));
  EXPECT_EQ(shown(),
            (st::RelayStatus{st::Connecting{"Studio", "Could not reach the relay (The relay did not answer.)."}}));
  EXPECT_EQ(recorded().front(), 1s);
  stop.fire();
  EXPECT_TRUE(task.wait().has_value());
}

// A credential that has expired is renewed after 1 s: the new stream uses a fresh token and the
// old one stays open until the new hello is answered.
TEST_F(RelayHostTest, RenewsTheSignInOnANewStreamWhileTheOldOneStaysOpen) {
  auto task = start(parts(std::make_shared<CountingCredentials>(dovek_auth::token::Expiry{.secs_since_epoch = 1})));
  ASSERT_TRUE(fake.wait_hellos(2, 5s));
  auto tokens = fake.serve_tokens();
  EXPECT_EQ(tokens[0], "Bearer tok-1");
  EXPECT_EQ(tokens[1], "Bearer tok-2");
  EXPECT_TRUE(recorded().empty());
  stop.fire();
  EXPECT_TRUE(task.wait().has_value());
}

TEST_F(RelayHostTest, SendsAHeartbeatWhenNothingElseWasSent) {
  auto p = parts();
  p.heartbeat = 100ms;
  auto task = start(std::move(p));
  ASSERT_TRUE(fake.wait_for([](const auto& got) {
    return std::count_if(got.begin(), got.end(), [](const hv1::ServeRequest& r) { return r.heartbeat() != nullptr; }) >=
           2;
  }));
  stop.fire();
  EXPECT_TRUE(task.wait().has_value());
}

// The serve loop ends while a completion report waits on the relay: the delivery is cancelled
// and awaited before the loop returns, so nothing of it still holds the outbox, which is unbound.
TEST_F(RelayHostTest, EndingTheLoopAwaitsTheCompletionDeliveryItCancels) {
  dovek_testing::TempDir dir;
  auto box = std::make_shared<dovek_app_server::completion_outbox::Outbox>(dir.path());
  const dovek_app_server::completion_outbox::OutboxEntry owed{
      .account_id = "issuer\nsub",
      .owner_sub = "owner",
      .organization_id = "org",
      .host_id = "host-1",
      .host_session_id = "session",
      .turn_id = "turn-1",
      .completed_at = dovek_app_server::completion_outbox::CompletedAt::from(std::chrono::system_clock::now()),
      .title = "Title",
      .reply = "Done"};
  std::filesystem::create_directories(box->dir());
  std::ofstream(box->dir() / dovek_app_server::completion_outbox::entry_file_name("host-1", "session", "turn-1"))
      << dovek_app_server::completion_outbox::encode_entry(owed);
  fake.hold_reports();
  auto p = parts();
  p.outbox = box;
  p.blocking = rt.blocking_executor();
  auto task = start(std::move(p));
  ASSERT_TRUE(fake.wait_reports(1));
  EXPECT_TRUE(box->begin("issuer\nsub"));  // bound while the delivery runs
  stop.fire();
  EXPECT_TRUE(task.wait());
  EXPECT_EQ(box.use_count(), 2) << "the delivery still runs";  // the test's and the host's
  EXPECT_FALSE(box->begin("issuer\nsub"));
  fake.release_reports();
}

TEST(RelayErrorTest, MapsTheRelaysStatuses) {
  struct Case {
    uint32_t code;
    std::string message;
    Error::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {5, "no such host", Error::Kind::Removed, "no such host"},
      {7, "Host REMOVED by owner", Error::Kind::Removed, "Host REMOVED by owner"},
      {7, "wrong account", Error::Kind::SignIn, "wrong account"},
      {3, "bad name", Error::Kind::Rejected, "bad name"},
      {9, "", Error::Kind::Rejected, ""},
      {14, "", Error::Kind::Unavailable, "Could not reach the relay."},
      {16, "token expired", Error::Kind::Unavailable, "Could not reach the relay (token expired)."},
  };
  for (const auto& c : cases) {
    Error e = relay_error(relay::Status{c.code, c.message});
    EXPECT_EQ(e.kind(), c.kind) << c.code << " " << c.message;
    EXPECT_EQ(e.to_string(), c.text);
  }
}

TEST(RenewAtTest, RenewsBeforeTheExpiryWithAMargin) {
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  const auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(50));
  auto after = [&](std::optional<uint64_t> expires) {
    std::optional<dovek_auth::token::Expiry> e;
    if (expires) e = dovek_auth::token::Expiry{.secs_since_epoch = 1'000'000 + *expires};
    return std::chrono::duration_cast<std::chrono::seconds>(renew_at(e, wall, now) - now).count();
  };
  EXPECT_EQ(after(std::nullopt), 1500);
  EXPECT_EQ(after(601), 301);
  EXPECT_EQ(after(3600), 1500);
  EXPECT_EQ(after(1200), 900);
  EXPECT_EQ(after(360), 180);
  EXPECT_EQ(after(0), 1);
}

TEST(SignInErrorTest, OnlyTheSignInErrorsNeedTheUser) {
  using dovek_auth::error::AuthError;
  EXPECT_EQ(sign_in_error(dovek_runtime::Error::auth(AuthError::account_changed())).to_string(),
            "This machine's signed-in account changed.");
  Error permanent = sign_in_error(dovek_runtime::Error::auth(AuthError::refresh_failed(true, "revoked")));
  EXPECT_EQ(permanent.kind(), Error::Kind::SignIn);
  EXPECT_EQ(permanent.to_string(), "This machine needs to sign in to Velmora again (revoked).");
  Error passing = sign_in_error(dovek_runtime::Error::auth(AuthError::refresh_failed(false, "timeout")));
  EXPECT_EQ(passing.kind(), Error::Kind::Unavailable);
  EXPECT_TRUE(passing.to_string().starts_with("Could not renew the sign-in (")) << passing.to_string();
}

}  // namespace
}  // namespace dovek_remote::host
