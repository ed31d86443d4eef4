// The viewer's control channel against a stand-in for the relay's HostService in gRPC-Web on
// 127.0.0.1.

#include "dovek-remote/control.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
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

// Frames 1, 2, 2, 3 come out as 1, 2, 3; the close reason ends the stream with its status.
TEST_F(ControlTest, AttachesAndReceivesEachFrameOnce) {
  server.on("POST", "/velmora.hosts.v1.HostService/Attach", [](const HttpRequest&) {
    return web({{event([](hv1::AttachResponse& e) { e.set_opened().last_send_seq = 3; })},
                {host_frame(1, "one")},
                {host_frame(2, "two")},
                {host_frame(2, "two")},
                {event([](hv1::AttachResponse& e) { e.set_empty(); })},
                {host_frame(3, "three")},
                {event([](hv1::AttachResponse& e) { e.set_closed().reason = 3; })}});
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
  std::string oversized(5, '\0');
  oversized[1] = 0x00;
  oversized[2] = static_cast<char>(0x90);  // 9 MiB
  const Case cases[] = {
      {{{host_frame(1, "early")}}, Status{13, "The relay did not open the stream."}},
      {{{event([](hv1::AttachResponse& e) { e.set_closed().reason = 17; })}},
       Status{14, "The relay ended the stream."}},
      {{{oversized}}, Status{13, "oversized gRPC-Web frame"}},
      {{{frame("abc").substr(0, 3)}}, Status{13, "truncated gRPC-Web frame"}},
  };
  for (const auto& c : cases) {
    server.on("POST", "/velmora.hosts.v1.HostService/Attach", [&](const HttpRequest&) { return web(c.body); });
    auto stream = run(control().open("host-1", "s-1"));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), c.status) << stream.error().message;
  }
}

TEST(ClosedStatusTest, EachReasonHasItsStatus) {
  EXPECT_EQ(closed_status(0), (Status{14, "The relay ended the stream."}));
  EXPECT_EQ(closed_status(4), (Status{8, "The session fell too far behind; open it again."}));
  EXPECT_EQ(closed_status(5), (Status{16, "Your sign-in expired."}));
  EXPECT_EQ(closed_status(-1), (Status{14, "The machine closed the session."}));
}

}  // namespace
}  // namespace dovek_remote::control
