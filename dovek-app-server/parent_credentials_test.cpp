/*
 * Plays the parent at the far end of the link: reads the request frames, hands back replies and
 * checks what the waiting callers get. In the ParentLink fixture ask() starts a caller on a real
 * runtime, request() takes the next frame and respond() delivers an answer. A test reads the frame
 * before it answers, because the reply must carry the id found in it. ShortTimeout is the same
 * fixture with a brief limit, for requests that are left unanswered.
 */
#include "dovek-app-server/parent_credentials.h"

#include <gtest/gtest.h>

#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-protocol/v1/codec.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "formats/uuid.h"

namespace dovek_app_server::parent_credentials {
namespace {

using dovek_protocol::v1::CredentialReply;
using dovek_protocol::v1::CredentialRequest;
using Result = std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>;
using namespace std::chrono_literals;

constexpr uint64_t kEpoch = 7;

class ParentLink : public ::testing::Test {
 protected:
  // The default of 60 seconds keeps the timeout out of the tests that end a wait in another way.
  explicit ParentLink(std::chrono::steady_clock::duration timeout = 60s)
      : link(transport::channel(rt.executor())),
        credentials(std::make_shared<ParentCredentials>(link.outbound, kEpoch, rt.loop(0), timeout)) {}

  dovek_async::TaskHandle<Result> ask(std::optional<std::string> stale = std::nullopt) {
    auto creds = credentials;
    // The lambda captures nothing and takes parameters instead: the coroutine's frame keeps its
    // parameters, while captures would go with the lambda when ask() returns.
    auto body = [](std::shared_ptr<ParentCredentials> c, std::optional<std::string> s) -> dovek_async::Async<Result> {
      auto op = c->credential(std::move(s));
      co_return co_await std::move(op);
    };
    return dovek_async::spawn(rt.executor(), body(std::move(creds), std::move(stale)));
  }
  // The next request the parent receives.
  CredentialRequest request() {
    auto body = [](transport::OutboundReceiver& rx) -> dovek_async::Async<std::optional<std::string>> {
      auto op = rx.next();
      co_return co_await std::move(op);
    };
    // Blocks the test until a frame arrives, which also shows that the request was registered,
    // since that comes before its sending.
    auto frame = dovek_async::spawn(rt.executor(), body(link.receiver)).wait();
    EXPECT_TRUE(frame);
    // The message starts after the frame's first four bytes.
    auto decoded = dovek_protocol::v1::decode_server_frame(std::string_view(*frame).substr(4));
    EXPECT_TRUE(decoded && decoded->credential_request());
    return *decoded->credential_request();
  }
  static CredentialReply grant(std::string id, std::string token, std::string account, uint64_t epoch = kEpoch) {
    CredentialReply r;
    r.id = std::move(id);
    auto& c = r.set_credential();
    c.access_token = std::move(token);
    c.account_id = std::move(account);
    c.auth_epoch = epoch;
    return r;
  }
  // Folds either outcome into one string, so that a test compares a token or an error text in one
  // line.
  static std::string text(const Result& r) { return r ? "token " + r->token : r.error().to_string(); }
  std::string respond(const CredentialReply& r) {
    auto done = dovek_async::spawn(rt.executor(), credentials->respond(r)).wait();
    return done ? "ok" : done.error().to_string();
  }

  // Declared first because the channel and the credentials are built on it; members go in reverse
  // order, so it also outlives them.
  dovek_async::Runtime rt{2, 1};
  transport::Channel link;
  std::shared_ptr<ParentCredentials> credentials;
};

TEST_F(ParentLink, RequestCarriesEpochAndStaleTokenAndGetsTheCredential) {
  auto waiting = ask("old-token");
  auto req = request();
  ASSERT_TRUE(req.id.starts_with("credential:"));
  // "credential:" has 11 characters; what follows must be the UUID.
  EXPECT_TRUE(dovek_formats::is_canonical_uuid(std::string_view(req.id).substr(11))) << req.id;
  EXPECT_EQ(req.auth_epoch, kEpoch);
  EXPECT_EQ(req.stale_token, "old-token");
  EXPECT_EQ(respond(grant(req.id, "tok", "acct-a")), "ok");
  auto got = waiting.wait();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->token, "tok");
  EXPECT_EQ(got->account, "acct-a");
  EXPECT_EQ(credentials->signed_in_account(), "acct-a");

  auto again = ask();
  // Taking the frame makes sure that the second request is waiting when the close comes, and shows
  // that a request without a stale token carries none.
  EXPECT_EQ(request().stale_token, std::nullopt);
  credentials->close();
  EXPECT_EQ(text(again.wait()), "credential provider failed: connection closed");
}

TEST_F(ParentLink, RepliesRefusedForTheCaller) {
  CredentialReply refused;
  refused.set_error().message = "no";
  CredentialReply empty;
  struct Case {
    CredentialReply reply;
    std::string result;
  };
  // The ids stay empty here, as the loop fills in that of each request. A blank token and a blank
  // account id give the same error.
  const Case cases[] = {
      {refused, "credential provider failed: parent rejected credential request"},
      {empty, "credential provider failed: invalid credential reply"},
      {grant("", "tok", "a", kEpoch + 1), "credential provider failed: auth epoch changed"},
      {grant("", "  ", "a"), "stored login has no stable account identity; sign in again"},
      {grant("", "tok", " \t"), "stored login has no stable account identity; sign in again"},
  };
  for (const auto& c : cases) {
    auto waiting = ask();
    CredentialReply reply = c.reply;
    reply.id = request().id;
    // The parent gets "ok" even for a reply that fails the caller: respond() reports only an id
    // that matches no request.
    EXPECT_EQ(respond(reply), "ok");
    EXPECT_EQ(text(waiting.wait()), c.result);
    // The slot is gone: the same reply again is unknown.
    EXPECT_EQ(respond(reply), "credential provider failed: unknown response ID");
  }
  // None of the refused replies has fixed an account.
  EXPECT_EQ(credentials->signed_in_account(), std::nullopt);
}

TEST_F(ParentLink, AccountIsFixedByTheFirstCredential) {
  auto first = ask();
  EXPECT_EQ(respond(grant(request().id, "t1", "a")), "ok");
  EXPECT_EQ(text(first.wait()), "token t1");
  auto second = ask();
  EXPECT_EQ(respond(grant(request().id, "t2", "b")), "ok");
  // The second caller fails on "b" against the kept "a", though its reply was matched and taken.
  EXPECT_EQ(text(second.wait()), "stored login changed accounts; start a new session");
  EXPECT_EQ(credentials->signed_in_account(), "a");
  EXPECT_EQ(respond(grant("credential:unknown", "t", "a")), "credential provider failed: unknown response ID");
}

TEST_F(ParentLink, CloseFailsWaitersAndLaterRequestsSendNothing) {
  auto one = ask();
  auto two = ask();
  // Both frames are read before the close, so both requests are registered by then and the
  // receiver holds nothing from them.
  auto id = request().id;
  (void)request();
  credentials->close();
  EXPECT_EQ(text(one.wait()), "credential provider failed: connection closed");
  EXPECT_EQ(text(two.wait()), "credential provider failed: connection closed");
  EXPECT_EQ(text(ask().wait()), "credential provider failed: connection closed");
  // The third request was refused at registration, before any frame was sent.
  EXPECT_EQ(link.receiver.try_next(), std::nullopt);
  EXPECT_EQ(credentials->signed_in_account(), std::nullopt);
  // The close cleared this entry, so its late reply is unknown, unlike one after a timeout.
  EXPECT_EQ(respond(grant(id, "t", "a")), "credential provider failed: unknown response ID");
}

TEST_F(ParentLink, FailedSendLeavesAnAbandonedSlot) {
  // With the receiver closed every send fails, but by then the request has its entry, which stays
  // without a sender. Sixteen such failures fill the queue and the next request is refused for
  // that reason instead.
  link.receiver.close();
  for (size_t i = 0; i < kMaxPending; ++i)
    EXPECT_EQ(text(ask().wait()), "credential provider failed: transport failed");
  EXPECT_EQ(text(ask().wait()), "credential provider failed: request queue exhausted");
}

class ShortTimeout : public ParentLink {
 protected:
  // The full queue takes 16 waits one after another, about 1.6 seconds at this limit.
  ShortTimeout() : ParentLink(100ms) {}
};

TEST_F(ShortTimeout, TimedOutSlotsFillTheQueueUntilTheirLateReplies) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxPending; ++i) {
    auto waiting = ask();
    // The id is kept from the frame, since the late reply below needs it after the caller has
    // gone.
    ids.push_back(request().id);
    EXPECT_EQ(text(waiting.wait()), "credential provider failed: request timed out");
  }
  EXPECT_EQ(text(ask().wait()), "credential provider failed: request queue exhausted");
  // A late reply is accepted and frees one place.
  EXPECT_EQ(respond(grant(ids[3], "t", "a")), "ok");
  // The late reply named account "a", but with no caller left its credential was not judged, so no
  // account is fixed.
  EXPECT_EQ(credentials->signed_in_account(), std::nullopt);
  // Fifteen abandoned entries remain, which leaves room for just this request.
  auto next = ask();
  auto id = request().id;
  EXPECT_EQ(respond(grant(id, "t", "a")), "ok");
  EXPECT_EQ(text(next.wait()), "token t");
}

TEST_F(ParentLink, TransportFailureEndsTheWait) {
  auto waiting = ask();
  (void)request();
  // The frame has been read, so the send succeeded and it is the wait itself that this failure
  // ends.
  link.outbound.failure().fail(transport::TransportError::Kind::WriteTimeout);
  EXPECT_EQ(text(waiting.wait()), "credential provider failed: transport failed");
}

}  // namespace
}  // namespace dovek_app_server::parent_credentials
