#include "dovek-voice/socket.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "log/log.h"
#include "testing/block_on.h"
#include "testing/fake_voice_service.h"

namespace dovek_voice::socket {
namespace {

using call::StartError;

TEST(VoiceSocketUrl, FollowsTheServiceUrl) {
  struct Row {
    const char* base;
    const char* voice;
    std::optional<const char*> url;  // none: BadServiceUrl
  };
  const Row rows[] = {
      {"https://voice.example.com/base?x=1", "felt",
       "wss://voice.example.com/v1/voice/ws?voice_id=felt&client_tasks=true"},
      {"http://h:8080/x?y=1", "felt", "ws://h:8080/v1/voice/ws?voice_id=felt&client_tasks=true"},
      {"https://h:443/", "felt", "wss://h/v1/voice/ws?voice_id=felt&client_tasks=true"},
      {"https://u:p@h/", "felt", "wss://u:p@h/v1/voice/ws?voice_id=felt&client_tasks=true"},
      {"http://h", "a b&c", "ws://h/v1/voice/ws?voice_id=a+b%26c&client_tasks=true"},
      {"https://h/base?x=1#part", "felt", "wss://h/v1/voice/ws?voice_id=felt&client_tasks=true#part"},
      {"http://h/?#", "felt", "ws://h/v1/voice/ws?voice_id=felt&client_tasks=true#"},
      {"wss://h/", "felt", std::nullopt},
      {"ws://h/", "felt", std::nullopt},
      {"ftp://h/", "felt", std::nullopt},
      {"not a url", "felt", std::nullopt},
      {"", "felt", std::nullopt},
  };
  for (const Row& row : rows) {
    auto got = socket_url(row.base, row.voice);
    if (row.url) {
      ASSERT_TRUE(got) << row.base;
      EXPECT_EQ(*got, *row.url) << row.base;
    } else {
      // The comparison is false when `got` holds a URL, so a base that is wrongly accepted fails
      // here as well as a wrong error.
      EXPECT_EQ(got, std::unexpected(StartError::BadServiceUrl)) << row.base;
    }
  }
}

TEST(VoiceSocketRefusal, NamesTheStatusAndLogsOnlyOtherFailures) {
  dovek_log::Capture logs;
  EXPECT_EQ(refused({401, {}}), StartError::SignInRequired);
  EXPECT_EQ(refused({403, {}}), StartError::NewSignInRequired);
  EXPECT_EQ(refused({402, {}}), StartError::NotInPlan);
  EXPECT_EQ(refused({429, {}}), StartError::TooManySessions);
  EXPECT_EQ(refused({500, {}}), StartError::Unavailable);
  EXPECT_EQ(refused({302, {}}), StartError::Unavailable);
  // Checked before the attempt without a status, so the one event found later can only come from
  // that attempt.
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(refused({std::nullopt, "connection refused"}), StartError::Unavailable);
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].message, "voice socket did not connect");
}

class VoiceSocketConnect : public ::testing::Test {
 protected:
  // Blocks the test's thread until connect has finished. The voice id is fixed to the "felt" that
  // the expected request line names.
  [[nodiscard]] std::expected<std::unique_ptr<Socket>, StartError> connect_to(
      std::string base, std::string token = "tok", std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return dovek_testing::block_on_value(
        runtime.executor(), connect(std::move(base), "felt", std::move(token), runtime.blocking_executor(), limit));
  }
  dovek_async::Runtime runtime;
  dovek_testing::FakeVoiceService service;
};

TEST_F(VoiceSocketConnect, SendsTheUpgradeWithTheToken) {
  service.on_connection([](dovek_testing::FakeVoiceService::Conn& c) { (void)c.next(); });
  auto socket = connect_to(service.base_url() + "/ignored?q=1", "secret token");
  ASSERT_TRUE(socket);
  // Resets the unique_ptr inside the expected, which destroys the Socket and closes the connection
  // before wait_idle.
  socket->reset();
  service.wait_idle();
  ASSERT_EQ(service.requests().size(), 1u);
  const std::string head = service.requests()[0];
  EXPECT_TRUE(head.starts_with("GET /v1/voice/ws?voice_id=felt&client_tasks=true HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer secret token\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << head;
  // Only the start of the value is compared, since the port is whatever the fake service listens
  // on.
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1:"), std::string::npos) << head;
}

TEST_F(VoiceSocketConnect, RefusalsGiveTheirStartErrors) {
  struct Row {
    int status;
    StartError error;
  };
  for (const Row& row :
       {Row{401, StartError::SignInRequired}, Row{403, StartError::NewSignInRequired}, Row{402, StartError::NotInPlan},
        Row{429, StartError::TooManySessions}, Row{500, StartError::Unavailable}, Row{200, StartError::Unavailable}}) {
    service.answer({.status = row.status});
    EXPECT_EQ(connect_to(service.base_url()).error(), row.error) << row.status;
  }
  // The handshake requires an accept value derived from the key the client sent, so a wrong one
  // fails the connect.
  service.answer({.wrong_accept = true});
  EXPECT_EQ(connect_to(service.base_url()).error(), StartError::Unavailable);
}

TEST_F(VoiceSocketConnect, RefusesBeforeTheNetwork) {
  // A token that cannot stand in a header, and plain ws to another host, reach no one.
  EXPECT_EQ(connect_to(service.base_url(), "tok\nen").error(), StartError::SignInRequired);
  EXPECT_EQ(connect_to(service.base_url(), std::string("tok\x7f", 4)).error(), StartError::SignInRequired);
  EXPECT_EQ(connect_to("http://voice.example.com").error(), StartError::BadServiceUrl);
  EXPECT_EQ(connect_to("wss://voice.example.com").error(), StartError::BadServiceUrl);
  // Read before the empty-token connect below, which does reach the service and would raise the
  // count.
  EXPECT_EQ(service.connections(), 0u);
  // An empty token is sent as it is.
  service.on_connection([](dovek_testing::FakeVoiceService::Conn&) {});
  // The returned socket is a temporary and is destroyed at the end of this statement, so the
  // connection is closed before wait_idle.
  EXPECT_TRUE(connect_to(service.base_url(), ""));
  service.wait_idle();
  EXPECT_NE(service.requests().at(0).find("\r\nAuthorization: Bearer \r\n"), std::string::npos);
}

TEST_F(VoiceSocketConnect, NoServiceOrNoAnswerIsUnavailable) {
  dovek_testing::FakeVoiceService gone;
  std::string closed = gone.base_url();
  {
    // A port nobody listens on any more.
    dovek_testing::FakeVoiceService moved;
    closed = moved.base_url();
  }
  EXPECT_EQ(connect_to(closed).error(), StartError::Unavailable);
  service.answer({.never = true});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_to(service.base_url(), "tok", std::chrono::milliseconds(500)).error(), StartError::Unavailable);
  // Shows that the attempt waited for its 500 ms limit and did not fail at once; 50 ms are left as
  // slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
}

}  // namespace
}  // namespace dovek_voice::socket
