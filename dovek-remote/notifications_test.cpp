// Completion delivery against a stand-in relay on 127.0.0.1 and a real outbox in a temporary
// state root.

#include "dovek-remote/notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "formats/protobuf.h"
#include "testing/block_on.h"
#include "testing/grpc_server.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_remote::notifications {
namespace {

namespace hv1 = dovek_hosts_protocol::v1;
namespace pb = dovek_formats::protobuf;
using dovek_runtime::credentials::AccessCredential;
using dovek_testing::GrpcCall;
using dovek_testing::GrpcReply;

// A provider that gives the same token each time and records which stale token it was passed, with
// an empty string for none. The members are mutable because `credential` is const.
class Account final : public dovek_runtime::credentials::CredentialProvider {
 public:
  dovek_async::Async<std::expected<AccessCredential, dovek_runtime::Error>> credential(
      std::optional<std::string> stale) const override {
    {
      std::lock_guard lock(mu);
      stales.push_back(stale.value_or(""));
    }
    co_return AccessCredential{.token = "tok", .account = "issuer\nsub", .expires_at = std::nullopt};
  }
  dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>{};
  }
  std::optional<std::string> signed_in_account() const override { return "issuer\nsub"; }
  mutable std::mutex mu;
  mutable std::vector<std::string> stales;
};

// Plays one pass from end to end: `owe` puts entry files into the outbox's directory, `pass` runs
// `deliver_once` to its end, and the relay's handlers record the reported turns and choose the
// answers.
class NotificationsTest : public dovek_testing::TempHomeTest {
 protected:
  void SetUp() override {
    relay.on("/velmora.hosts.v1.HostRelayService/GetNotificationContext", [](const GrpcCall&) {
      hv1::GetNotificationContextResponse r;
      r.owner_sub = "owner";
      r.organization_id = "org";
      return GrpcReply::ok(pb::encode(r));
    });
    relay.on("/velmora.hosts.v1.HostRelayService/ReportCompletion", [this](const GrpcCall& call) {
      std::lock_guard lock(mu);
      // Recorded before the answer is chosen, so refused and delayed reports are counted too.
      reported.push_back(pb::decode<hv1::ReportCompletionRequest>(call.message())->turn_id);
      // Prepared answers are used up one for each report. Once they run out, reports get
      // disposition 2, which delivery accepts.
      if (answers.empty()) return GrpcReply::ok(pb::encode(with(2)));
      GrpcReply r = answers.front();
      answers.erase(answers.begin());
      return r;
    });
  }
  static hv1::ReportCompletionResponse with(int32_t disposition) {
    hv1::ReportCompletionResponse r;
    r.disposition = disposition;
    return r;
  }
  // Writes the entry file directly, with the outbox's own file name and encoding, so nothing has
  // to be bound first. The owner fields repeat what `Account` and the context handler return,
  // since a pass lists entries for that owner.
  void owe(const std::string& turn) {
    outbox::OutboxEntry e{
        .account_id = "issuer\nsub",
        .owner_sub = "owner",
        .organization_id = "org",
        .host_id = "host-1",
        .host_session_id = "session",
        .turn_id = turn,
        .completed_at = {.secs_since_epoch = static_cast<int64_t>(std::time(nullptr)), .nanos_since_epoch = 5},
        .title = "Title",
        .reply = "Done"};
    std::filesystem::create_directories(box->dir());
    std::ofstream(box->dir() / outbox::entry_file_name("host-1", "session", turn)) << outbox::encode_entry(e);
  }
  // Counts whatever is in the directory. The iterator throws when the directory is missing, and
  // `owe` creates it.
  size_t owed() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(box->dir())) ++n;
    return n;
  }
  // `stale` belongs to the fixture, so it carries over between passes as it does in `run`. The
  // temporary from `delivery()` is taken by reference and lives until this statement ends, which
  // is after the blocking wait.
  [[nodiscard]] std::expected<void, relay::Status> pass() {
    return dovek_testing::block_on_value(rt.executor(), deliver_once(delivery(), "host-1", stale));
  }
  Delivery delivery() {
    return Delivery{.relay = *relay::Relay::create(relay.base_url()),
                    .credentials = account,
                    .outbox = box,
                    .blocking = rt.blocking_executor()};
  }

  dovek_testing::GrpcServer relay;
  dovek_async::Runtime rt{2, 1};
  std::shared_ptr<Account> account = std::make_shared<Account>();
  std::shared_ptr<outbox::Outbox> box = std::make_shared<outbox::Outbox>(state_root());
  std::optional<std::string> stale;
  std::mutex mu;
  std::vector<std::string> reported;
  std::vector<GrpcReply> answers;
};

TEST_F(NotificationsTest, DeliversWhatIsOwedInOrderAndBindsTheOutbox) {
  for (const char* t : {"t1", "t2", "t3"}) owe(t);
  ASSERT_TRUE(pass());
  EXPECT_EQ(owed(), 0u);
  EXPECT_EQ(reported.size(), 3u);
  // `begin` gives a ticket here because the pass left the outbox bound; the owner in it comes from
  // the relay's context reply.
  auto ticket = box->begin("issuer\nsub");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->owner.owner_sub, "owner");
  EXPECT_EQ(ticket->owner.host_id, "host-1");
}

// A refusal for good drops the entry and goes on; a passing failure keeps it and what follows.
TEST_F(NotificationsTest, RefusedEntriesAreDroppedAndFailuresKeepTheRest) {
  owe("t1");
  owe("t2");
  // Only the first report is refused, and the second gets the default answer. The pass succeeds
  // and both entries are gone.
  answers = {GrpcReply::status_only(5, "unknown turn")};
  ASSERT_TRUE(pass());
  EXPECT_EQ(owed(), 0u);

  owe("t3");
  owe("t4");
  // The call succeeds but the disposition is 0, so the pass stops before acknowledging and both
  // entries stay.
  answers = {GrpcReply::ok(pb::encode(with(0)))};
  auto missing = pass();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (relay::Status{13, "Missing completion disposition"}));
  EXPECT_EQ(owed(), 2u);

  // Follows a refused token through two passes: the first stores it in `stale`, the second hands
  // it to the provider, gets through and clears it.
  answers = {GrpcReply::status_only(16, "expired")};
  auto refused = pass();
  ASSERT_FALSE(refused);
  EXPECT_EQ(stale, "tok");
  ASSERT_TRUE(pass());
  EXPECT_EQ(account->stales.back(), "tok");
  EXPECT_FALSE(stale);
  EXPECT_EQ(owed(), 0u);
}

TEST_F(NotificationsTest, AContextRefusalUnbindsTheOutbox) {
  relay.on("/velmora.hosts.v1.HostRelayService/GetNotificationContext",
           [](const GrpcCall&) { return GrpcReply::status_only(7, "not yours"); });
  // Bound by hand first, otherwise the outbox would be unbound from the start and the last check
  // would prove nothing.
  box->bind(outbox::OutboxOwner{.account_id = "issuer\nsub", .owner_sub = "o", .organization_id = "g", .host_id = "h"});
  auto failed = pass();
  ASSERT_FALSE(failed);
  // The pass fails in `fetch_context` before it binds and leaves the old binding alone. Unbinding
  // is the job of this call, which `run` makes after a failed pass.
  delivery_failed(*box, failed.error());
  EXPECT_FALSE(box->begin("issuer\nsub"));
}

// Twenty owed: one pass sends sixteen, the next the other four.
TEST_F(NotificationsTest, SixteenAPass) {
  // Starting at 100 gives every name three digits, so `t100` to `t119` sort the same way as text
  // and as numbers.
  for (int i = 0; i < 20; ++i) owe("t" + std::to_string(100 + i));
  // Reaching the limit is not a failure: the pass succeeds with four entries still owed.
  ASSERT_TRUE(pass());
  EXPECT_EQ(reported.size(), 16u);
  EXPECT_EQ(owed(), 4u);
  ASSERT_TRUE(pass());
  EXPECT_EQ(reported.size(), 20u);
  EXPECT_EQ(owed(), 0u);
}

// A relay that holds a report past the pass limit: the loop abandons the pass with its time-out
// and, a period later, tries the same entry again; the entry stays owed meanwhile.
TEST_F(NotificationsTest, APassOverItsLimitIsAbandonedAndTriedAgain) {
  owe("t1");
  GrpcReply slow = GrpcReply::ok(pb::encode(with(1)));
  // Longer than the 300 ms pass limit but shorter than the 10 seconds of a single call, so it is
  // the pass limit that ends the attempt.
  slow.delay = std::chrono::seconds(5);
  answers = {slow};
  auto d = delivery();
  // The abandoned pass has already outlasted this period, so the next one starts right away.
  d.period = std::chrono::milliseconds(100);
  d.pass_limit = std::chrono::milliseconds(300);
  auto loop = dovek_async::spawn(rt.executor(), run(std::move(d), "host-1"));
  EXPECT_TRUE(dovek_testing::wait_until(
      [&] {
        std::lock_guard lock(mu);
        return reported.size() >= 2;
      },
      std::chrono::seconds(20)))
      << "the entry was not sent again";
  // The loop never returns by itself. Waiting after the abort makes sure it has ended, and its
  // unbinding has run, before the outbox is checked; whatever the wait throws for an aborted task
  // is ignored.
  loop.abort();
  try {
    loop.wait();
  } catch (...) {
  }
  // The first report got the delayed answer and the second the default one, both for the same
  // turn.
  EXPECT_EQ(reported, (std::vector<std::string>{"t1", "t1"}));
  // The loop's end leaves the outbox unbound.
  EXPECT_FALSE(box->begin("issuer\nsub"));
}

TEST(CompletionRequestTest, CarriesTheEntryAndAlwaysItsTime) {
  outbox::OutboxEntry e{.account_id = "a",
                        .owner_sub = "o",
                        .organization_id = "g",
                        .host_id = "h",
                        .host_session_id = "s",
                        .turn_id = "t",
                        .completed_at = {},
                        .title = "T",
                        .reply = "R"};
  auto r = request(e);
  EXPECT_EQ(r.turn_id, "t");
  // The entry's time is zero, yet the field must be present and not left out as a default.
  ASSERT_TRUE(r.completed_at);
  EXPECT_EQ(r.completed_at->seconds, 0);
  EXPECT_FALSE(pb::encode(r).empty());
}

// The entry's time goes out as a timestamp: before the epoch the seconds are negative and the
// nanoseconds count forward from them.
TEST(CompletionRequestTest, TimesAroundTheEpochBecomeTimestamps) {
  struct Case {
    outbox::CompletedAt at;
    int64_t seconds;
    int32_t nanos;
  };
  const auto epoch = std::chrono::system_clock::time_point{};
  using std::chrono::milliseconds;
  // One millisecond before the epoch is -1 seconds plus 999,000,000 nanoseconds, as -1 + 0.999 =
  // -0.001. Exactly two seconds before it is -2 and 0, with nothing to carry.
  for (const Case& c : {
           Case{outbox::CompletedAt::from(epoch - milliseconds(500)), -1, 500'000'000},
           Case{outbox::CompletedAt::from(epoch - milliseconds(2000)), -2, 0},
           Case{outbox::CompletedAt::from(epoch - milliseconds(1)), -1, 999'000'000},
           Case{outbox::CompletedAt::from(epoch), 0, 0},
           Case{outbox::CompletedAt::from(epoch + std::chrono::seconds(1'735'689'600) + milliseconds(250)),
                1'735'689'600, 250'000'000},
       }) {
    outbox::OutboxEntry e{.turn_id = "t", .completed_at = c.at};
    auto r = request(e);
    ASSERT_TRUE(r.completed_at);
    EXPECT_EQ(r.completed_at->seconds, c.seconds);
    EXPECT_EQ(r.completed_at->nanos, c.nanos);
  }
}

}  // namespace
}  // namespace dovek_remote::notifications
