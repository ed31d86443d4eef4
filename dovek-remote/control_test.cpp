// The viewer's control channel against a stand-in for the relay's HostService in gRPC-Web on
// 127.0.0.1.

#include "dovek-remote/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "dovek-remote/fake_host_service_testing.h"
#include "formats/protobuf.h"
#include "testing/block_on.h"
#include "testing/http_server.h"

namespace dovek_remote::control {
namespace {

namespace hv1 = dovek_hosts_protocol::v1;
namespace pb = dovek_formats::protobuf;
using dovek_runtime::credentials::AccessCredential;
using dovek_testing::HttpChunk;
using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;

class Token final : public dovek_runtime::credentials::CredentialProvider {
 public:
  explicit Token(std::string token) : token_(std::move(token)) {}
  dovek_async::Async<std::expected<AccessCredential, dovek_runtime::Error>> credential(
      std::optional<std::string>) const override {
    co_return AccessCredential{.token = token_, .account = "issuer\nsub", .expires_at = std::nullopt};
  }
  dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>{};
  }
  std::optional<std::string> signed_in_account() const override { return "issuer\nsub"; }

 private:
  std::string token_;
};

std::string frame(std::string_view message, uint8_t flag = 0) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  const auto n = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return out + std::string(message);
}
std::string ok_trailer() { return frame("grpc-status:0\r\n", 0x80); }

HttpResponse web(std::vector<HttpChunk> chunks) {
  HttpResponse r = HttpResponse::streamed(std::move(chunks), "application/grpc-web");
  return r;
}

std::string event(const std::function<void(hv1::AttachResponse&)>& fill) {
  hv1::AttachResponse e;
  fill(e);
  return frame(pb::encode(e));
}
std::string host_frame(uint64_t seq, std::string bytes) {
  return event([&](hv1::AttachResponse& e) {
    auto& f = e.set_frame();
    f.seq = seq;
    f.frame = std::move(bytes);
  });
}

class ControlTest : public ::testing::Test {
 protected:
  Control control(std::string token = "tok", std::string suffix = "") {
    return *Control::create(server.base_url() + suffix, std::make_shared<Token>(std::move(token)));
  }
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }

  dovek_testing::HttpServer server;
  dovek_async::Runtime rt{2, 1};
};

TEST_F(ControlTest, ListsTheMachinesAtThePathOfTheAddress) {
  server.on("POST", "/relay/velmora.hosts.v1.HostService/ListHosts", [](const HttpRequest&) {
    hv1::ListHostsResponse answer;
    answer.hosts.emplace_back().name = "Studio";
    answer.hosts.emplace_back().name = "Attic";
    return web({{frame(pb::encode(answer))}, {ok_trailer()}});
  });
  auto hosts = run(control("tok", "/relay//").list_hosts());
  ASSERT_TRUE(hosts) << hosts.error().message;
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[1].name, "Attic");
  auto got = server.requests().at(0);
  EXPECT_EQ(got.header("authorization"), "Bearer tok");
  EXPECT_EQ(got.header("content-type"), "application/grpc-web");
  EXPECT_EQ(got.body, frame(""));
}

TEST_F(ControlTest, ATokenThatIsNoHeaderValueNeverReachesTheRelay) {
  auto hosts = run(control("to\nk").list_hosts());
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error(), (Status{16, "The sign-in is not usable."}));
  EXPECT_EQ(server.request_count(), 0u);
}

// grpc-message travels percent-encoded, in a trailer frame or in the head of a trailers-only answer.
TEST_F(ControlTest, AStatusMessageIsPercentDecoded) {
  server.on("POST", "/velmora.hosts.v1.HostService/ListHosts", [](const HttpRequest&) {
    return web({{frame("grpc-status:7\r\ngrpc-message:Machine %C3%A9t%C3%A9 removed%2E\r\n", 0x80)}});
  });
  auto hosts = run(control().list_hosts());
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error(), (Status{7, "Machine \xC3\xA9t\xC3\xA9 removed."}));
}

// An answer that is plain HTTP, without a gRPC status, fails with the status its HTTP code stands
// for and a message that names the code.
TEST_F(ControlTest, AnHttpRefusalWithoutAStatusIsNamed) {
  const std::pair<int, Status> cases[] = {
      {404, Status{12, "The relay answered with HTTP status 404."}},
      {401, Status{16, "The relay answered with HTTP status 401."}},
      {503, Status{14, "The relay answered with HTTP status 503."}},
      {500, Status{2, "The relay answered with HTTP status 500."}},
  };
  for (const auto& [http, status] : cases) {
    server.on("POST", "/velmora.hosts.v1.HostService/ListHosts",
              [http](const HttpRequest&) { return HttpResponse::text(http, "not here"); });
    auto hosts = run(control().list_hosts());
    ASSERT_FALSE(hosts) << http;
    EXPECT_EQ(hosts.error(), status) << http;
  }
}

// Frames 1, 2, 2, 3 come out as 1, 2, 3; the close reason ends the stream with its status.
TEST_F(ControlTest, AttachesAndReceivesEachFrameOnce) {
  server.on("POST", "/velmora.hosts.v1.HostService/Attach", [](const HttpRequest&) {
    return web({{event([](hv1::AttachResponse& e) { e.set_opened().last_send_seq = 3; })},
                {host_frame(1, "one")},
                {host_frame(2, "two")},
                {host_frame(2, "two")},
                {event([](hv1::AttachResponse& e) { e.set_empty(); })},
                {host_frame(3, "three")},
                {event([](hv1::AttachResponse& e) { e.set_closed().reason = hv1::CloseReason::HostRemoved; })}});
  });
  int sends = 0;
  server.on("POST", "/velmora.hosts.v1.HostService/Send", [&](const HttpRequest&) {
    if (++sends == 1) return HttpResponse::text(503, "busy");
    return web({{frame("")}, {ok_trailer()}});
  });
  auto c = control();
  auto stream = run(c.open("host-1", "s-1"));
  ASSERT_TRUE(stream) << stream.error().message;
  for (const char* want : {"one", "two", "three"}) {
    auto got = run(receive(*stream));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, want);
  }
  auto end = run(receive(*stream));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), (Status{7, "The machine was removed."}));

  // A failed send leaves the next frame the same number: after the opened event's 3, 4 twice.
  EXPECT_FALSE(run(send(*stream, "a")));
  EXPECT_TRUE(run(send(*stream, "b")));
  std::vector<uint64_t> seqs;
  for (const auto& r : server.requests()) {
    if (r.path != "/velmora.hosts.v1.HostService/Send") continue;
    seqs.push_back(pb::decode<hv1::SendRequest>(std::string_view(r.body).substr(5))->seq);
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{4, 4}));
  auto attach = pb::decode<hv1::AttachRequest>(std::string_view(server.requests().at(0).body).substr(5));
  EXPECT_FALSE(attach->last_received_seq.has_value());
}

TEST_F(ControlTest, AnAttachThatDoesNotOpenFails) {
  struct Case {
    std::vector<HttpChunk> body;
    Status status;
  };
  auto opened = [](uint8_t flag) {
    hv1::AttachResponse e;
    e.set_opened().last_send_seq = 3;
    return frame(pb::encode(e), flag);
  };
  std::string oversized(5, '\0');
  oversized[1] = 0x00;
  oversized[2] = static_cast<char>(0x90);  // 9 MiB
  const Case cases[] = {
      {{{host_frame(1, "early")}}, Status{13, "The relay did not open the stream."}},
      {{{event([](hv1::AttachResponse& e) { e.set_closed().reason = static_cast<hv1::CloseReason>(17); })}},
       Status{14, "The relay ended the stream."}},
      {{{oversized}}, Status{13, "oversized gRPC-Web frame"}},
      {{{frame("abc").substr(0, 3)}}, Status{13, "truncated gRPC-Web frame"}},
      // An opened event the relay says it compressed, or flags with a bit of no meaning, is not read as one.
      {{{opened(0x01)}, {ok_trailer()}}, Status{13, "The relay sent a compressed message."}},
      {{{opened(0x02)}, {ok_trailer()}}, Status{13, "The relay sent a message frame with an unknown flag."}},
  };
  for (const auto& c : cases) {
    server.on("POST", "/velmora.hosts.v1.HostService/Attach", [&](const HttpRequest&) { return web(c.body); });
    auto stream = run(control().open("host-1", "s-1"));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), c.status) << stream.error().message;
  }
}

// An expired sign-in closes the stream with reason 5: the receiver attaches again from the last
// frame it handed out, and what the relay replays up to it is dropped.
TEST(ControlStreamTest, AttachesAgainAfterTheSignInExpired) {
  dovek_remote::relay_testing::FakeHostService relay;
  std::atomic<int> attaches = 0;
  relay.on_attach([&](const hv1::AttachRequest&, const auto& stream) {
    hv1::AttachResponse opened;
    opened.set_opened();
    stream->event(opened);
    if (++attaches == 1) {
      stream->frame(1, "one");
      stream->frame(2, "two");
      stream->closed(hv1::CloseReason::SignInExpired);
    } else {
      stream->frame(2, "two");
      stream->frame(3, "three");
    }
  });
  dovek_async::Runtime rt{2, 1};
  auto control = *Control::create(relay.url(), std::make_shared<Token>("tok"));
  auto stream = dovek_testing::block_on_value(rt.executor(), control.open("host-1", "s-1"));
  ASSERT_TRUE(stream) << stream.error().message;
  for (const char* want : {"one", "two", "three"}) {
    auto got = dovek_testing::block_on_value(rt.executor(), receive(*stream));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, want);
  }
  auto requests = relay.attaches();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].last_received_seq.has_value());
  EXPECT_EQ(requests[1].last_received_seq, 2u);
  EXPECT_EQ(requests[1].stream_id, "s-1");
}

class UpdateHostTest : public ::testing::Test {
 protected:
  // The device answers each update request with `answer` (none: it never answers).
  void answer_with(std::optional<std::string> answer) {
    relay.on_attach([this](const hv1::AttachRequest&, const auto& stream) {
      hv1::AttachResponse opened;
      opened.set_opened().last_send_seq = 4;
      stream->event(opened);
      std::lock_guard lock(mu);
      live = stream;
    });
    relay.on_send([this, answer](const hv1::SendRequest& r) {
      std::lock_guard lock(mu);
      sent.push_back(r);
      if (answer) live->frame(1, *answer);
    });
  }
  static std::string response(const std::function<void(dovek_protocol::v1::Response&)>& fill) {
    dovek_protocol::v1::ServerFrame f;
    auto& r = f.set_response();
    r.id = 1;
    fill(r);
    return pb::encode(f);
  }
  std::expected<dovek_protocol::v1::DaemonUpdateResponse, Status> update(Control control) {
    return dovek_testing::block_on_value(rt.executor(), control.update_host("host-1", true));
  }
  Control control() { return *Control::create(relay.url(), std::make_shared<Token>("tok")); }

  std::mutex mu;
  std::shared_ptr<dovek_remote::relay_testing::FakeHostService::Stream> live;
  std::vector<hv1::SendRequest> sent;
  dovek_remote::relay_testing::FakeHostService relay;
  dovek_async::Runtime rt{2, 1};
};

// One request with id 1 after the opened count, its answer judged, and the stream closed after.
TEST_F(UpdateHostTest, SendsOneRequestAndClosesTheStream) {
  answer_with(response([](auto& r) { r.set_daemon_update_response().running_version = "1.2.3"; }));
  auto got = update(control());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->running_version, "1.2.3");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seq, 5u);
  auto frame = pb::decode<dovek_protocol::v1::ClientFrame>(sent[0].frame);
  ASSERT_TRUE(frame && frame->request());
  EXPECT_EQ(frame->request()->id, 1u);
  ASSERT_TRUE(frame->request()->daemon_update_request());
  EXPECT_TRUE(frame->request()->daemon_update_request()->start);
  ASSERT_EQ(relay.closes().size(), 1u);
  EXPECT_EQ(relay.closes()[0].stream_id, relay.attaches().at(0).stream_id);
  EXPECT_EQ(relay.attaches()[0].stream_id.size(), 36u);
}

TEST_F(UpdateHostTest, TheDevicesAnswersAreJudged) {
  auto error = [](int32_t code, std::string message) {
    return response([=](auto& r) {
      auto& e = r.set_error();
      e.code = dovek_protocol::v1::ErrorCode{code};
      e.message = message;
    });
  };
  dovek_protocol::v1::ServerFrame other;
  other.set_response().id = 2;
  const std::pair<std::string, Status> cases[] = {
      {error(2, "no updater"), Status{9, "Update Velmora once on this device to enable remote updates."}},
      {error(7, "not on this device"), Status{7, "not on this device"}},
      {error(4, "busy"), Status{13, "busy"}},
      {pb::encode(other), Status{13, "The device sent no update result"}},
      {std::string("\xff\xff"), Status{13, "The device sent an invalid update response"}},
  };
  for (const auto& [answer, status] : cases) {
    answer_with(answer);
    auto got = update(control());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), status);
  }
  EXPECT_EQ(relay.closes().size(), std::size(cases));
}

// A device that never answers and a relay that never answers the close: the update gives up
// after its deadline and the close after its own, and the stream's close was still asked for.
TEST_F(UpdateHostTest, NoAnswerInTimeIsADeadlineAndTheCloseIsBoundedToo) {
  answer_with(std::nullopt);
  relay.http().on("POST", "/velmora.hosts.v1.HostService/Close", [](const HttpRequest&) {
    return HttpResponse::streamed({{.data = "", .delay = std::chrono::seconds(30)}}, "application/grpc-web");
  });
  auto c = control();
  c.set_update_deadlines({.answer = std::chrono::milliseconds(300), .close = std::chrono::milliseconds(200)});
  const auto began = std::chrono::steady_clock::now();
  auto got = update(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            (Status{4, "The device did not acknowledge the update. Check its update status before retrying."}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(sent.size(), 1u);
  bool closing = false;
  for (const auto& r : relay.http().requests()) closing = closing || r.path.ends_with("/Close");
  EXPECT_TRUE(closing);
}

// Gives its token to the first `answered` requests; every later one waits and gets nothing.
class TiringToken final : public dovek_runtime::credentials::CredentialProvider {
 public:
  explicit TiringToken(int answered) : left_(answered) {}
  dovek_async::Async<std::expected<AccessCredential, dovek_runtime::Error>> credential(
      std::optional<std::string>) const override {
    if (left_.fetch_sub(1) <= 0) co_await dovek_async::sleep_for(std::chrono::hours(1));
    co_return AccessCredential{.token = "tok", .account = "issuer\nsub", .expires_at = std::nullopt};
  }
  dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>{};
  }
  std::optional<std::string> signed_in_account() const override { return "issuer\nsub"; }

 private:
  mutable std::atomic<int> left_;
};

// The close's own deadline covers asking for its token: a provider that stops answering after
// the open and the send does not hold the answer back.
TEST_F(UpdateHostTest, TheClosesDeadlineCoversItsToken) {
  answer_with(response([](auto& r) { r.set_daemon_update_response().running_version = "1.2.3"; }));
  auto c = *Control::create(relay.url(), std::make_shared<TiringToken>(2));
  c.set_update_deadlines({.answer = std::chrono::seconds(5), .close = std::chrono::milliseconds(200)});
  const auto began = std::chrono::steady_clock::now();
  auto got = update(c);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->running_version, "1.2.3");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  EXPECT_TRUE(relay.closes().empty());
}

TEST(ClosedStatusTest, EachReasonHasItsStatus) {
  using R = hv1::CloseReason;
  EXPECT_EQ(closed_status(R::RelayEnded), (Status{14, "The relay ended the stream."}));
  EXPECT_EQ(closed_status(R::TooFarBehind), (Status{8, "The session fell too far behind; open it again."}));
  EXPECT_EQ(closed_status(R::SignInExpired), (Status{16, "Your sign-in expired."}));
  EXPECT_EQ(closed_status(static_cast<R>(-1)), (Status{14, "The machine closed the session."}));
}

}  // namespace
}  // namespace dovek_remote::control
