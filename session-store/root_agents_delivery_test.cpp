#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "log/log.h"
#include "session-store/log_testing.h"
#include "session-store/root_agents.h"
#include "session-store/root_agents_testing.h"
#include "testing/temp_home.h"
#include "text/ascii.h"

namespace dovek_session_store::root_agents {
namespace {

namespace fs = std::filesystem;
using mailbox::RootMessageOutcome;

using namespace root_agents_testing;

class DeliveryTest : public dovek_testing::TempHomeTest {
 protected:
  RootAgentStore store{dovek_config::paths::Paths::from_root(state_root()).value()};
  // A request from A to B sent by tool call `call`, put in B's pending directory.
  RootMessageEnvelope send(const Mailbox& box, std::string call, uint64_t sequence, std::string body = "do it") {
    RootMessageDraft d;
    d.id = derive_delivery_id(kDeliveryDomain, {kA, call});
    d.chain_id = d.id;
    d.sender_session_id = std::string(kA);
    d.recipient_session_id = std::string(kB);
    d.created_at = dovek_formats::Timestamp::from_unix(1735732800);
    d.body = std::move(body);
    EXPECT_TRUE(d.validate());
    auto e = std::move(d).into_envelope(sequence);
    EXPECT_TRUE(write_envelope_file(box.pending / (e.id + ".json"), e));
    return e;
  }
  static std::vector<std::string> ids(const std::vector<RootMessageEnvelope>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.id);
    return out;
  }
};

TEST_F(DeliveryTest, ClaimsTheOldestAndReturnsKeepTheirPlace) {
  auto b = store.bind(kB).value();
  EXPECT_FALSE(b.claim_next().value());
  auto x = send(b.mailbox(), "x", 2), y = send(b.mailbox(), "y", 2), z = send(b.mailbox(), "z", 3);
  auto first_two = std::min(x.id, y.id), second = std::max(x.id, y.id);

  auto c1 = b.claim_next().value().value();
  EXPECT_EQ(c1.id, first_two);
  EXPECT_TRUE(fs::exists(b.mailbox().processing / (c1.id + ".json")));
  EXPECT_EQ(ids(b.processing_messages().value()), std::vector<std::string>{c1.id});
  ASSERT_TRUE(b.return_to_pending(c1));
  EXPECT_EQ(b.claim_next().value()->id, first_two) << "returned before higher sequences";
  EXPECT_EQ(b.claim_next().value()->id, second);
  EXPECT_EQ(b.claim_next().value()->id, z.id);
  EXPECT_FALSE(b.claim_next().value());
  EXPECT_EQ(b.processing_messages().value().size(), 3u);
}

TEST_F(DeliveryTest, ScansQuarantineBadFilesAndLeaveOddEntries) {
  auto b = store.bind(kB).value();
  auto good = send(b.mailbox(), "good", 1);
  const Mailbox& box = b.mailbox();
  fs::create_directory(box.pending / "sub");
  fs::create_symlink(box.pending / (good.id + ".json"), box.pending / "link.json");
  std::ofstream(box.pending / "huge.json") << std::string(kMailboxFileBytes + 1, ' ');
  std::ofstream(box.pending / "broken.json") << "{";
  auto misnamed = send(b.mailbox(), "misnamed", 2);
  fs::rename(box.pending / (misnamed.id + ".json"), box.pending / "other.json");

  dovek_log::Capture capture;
  auto found = scan_mailbox_state(box.pending, box.quarantine).value();
  EXPECT_EQ(ids(found), std::vector<std::string>{good.id});
  EXPECT_TRUE(fs::exists(box.pending / "sub"));
  EXPECT_TRUE(fs::is_symlink(box.pending / "link.json"));
  for (const char* q : {"huge.json", "broken.json", "other.json"}) EXPECT_TRUE(fs::exists(box.quarantine / q)) << q;
  EXPECT_EQ(log_testing::with_message(capture, "skipping unexpected root-agent mailbox entry type").size(), 2u);
  EXPECT_EQ(log_testing::with_message(capture, "quarantining malformed root-agent envelope").size(), 1u);
  auto invalid = log_testing::with_message(capture, "quarantining invalid root-agent envelope");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_NE(log_testing::field(invalid[0], "error").find("delivery id does not match filename"), std::string::npos);
}

TEST_F(DeliveryTest, CompletionIsRecordedOnce) {
  auto b = store.bind(kB).value();
  auto e = send(b.mailbox(), "c", 1);
  EXPECT_EQ(message(b.complete(e, RootMessageOutcome::Success, e.created_at)),
            "root-agent delivery not found: " + e.id);
  EXPECT_NE(message(b.return_to_pending(e)), "ok");
  ASSERT_TRUE(b.claim_next().value());
  EXPECT_FALSE(b.completed_message(e).value());

  auto t1 = dovek_formats::Timestamp::from_unix(1735732900);
  auto first = b.complete(e, RootMessageOutcome::Failed, t1).value();
  EXPECT_EQ(first.outcome, RootMessageOutcome::Failed);
  EXPECT_FALSE(fs::exists(b.mailbox().processing / (e.id + ".json")));
  auto again = b.complete(e, RootMessageOutcome::Success, dovek_formats::Timestamp::from_unix(1)).value();
  EXPECT_EQ(again, first) << "the first completion stands";
  EXPECT_EQ(b.completed_message(e).value(), first);

  // A crash between writing the completion and removing the processing file.
  ASSERT_TRUE(write_envelope_file(b.mailbox().processing / (e.id + ".json"), e));
  EXPECT_EQ(b.complete(e, RootMessageOutcome::Success, t1).value(), first);
  EXPECT_FALSE(fs::exists(b.mailbox().processing / (e.id + ".json")));

  auto other = e;
  other.body = "changed";
  EXPECT_EQ(message(b.completed_message(other)), "root-agent delivery collision for " + e.id);
}

TEST_F(DeliveryTest, SenderRecoversWhatItCommitted) {
  fs::remove_all(state_root());
  EXPECT_FALSE(store.recover_sent_message(kA, "call", kB, "do it", true).value());
  EXPECT_FALSE(fs::exists(state_root())) << "nothing is created";

  auto b = store.bind(kB).value();
  auto e = send(b.mailbox(), "call", 7);
  auto upper = dovek_text::to_ascii_upper(kB.substr(0, 8));
  auto r = store.recover_sent_message(kA, "call", "  " + upper + "\n", "do it", true).value();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (RootMessageReceipt{e.id, std::string(kB), 7, true}));
  EXPECT_EQ(message(store.recover_sent_message(kA, "call", kB, "do it", false)),
            "root-agent delivery collision for " + e.id)
      << "a notice was not what this call sent";
  EXPECT_EQ(message(store.recover_sent_message(kA, "call", kB, "other body", true)),
            "root-agent delivery collision for " + e.id);
  EXPECT_FALSE(store.recover_sent_message(kA, "never", kB, "do it", true).value());
  EXPECT_EQ(message(store.recover_sent_message(kA, "a/b", kB, "x", true)),
            "provider_tool_call_id contains disallowed character '/'; allowed: [A-Za-z0-9_-]");

  // Claimed and completed messages are found too; a blank recipient is the empty prefix, which
  // every mailbox begins with.
  ASSERT_TRUE(b.claim_next().value());
  EXPECT_TRUE(store.recover_sent_message(kA, "call", kB, "do it", true).value());
  ASSERT_TRUE(b.complete(e, RootMessageOutcome::Success, e.created_at));
  EXPECT_TRUE(store.recover_sent_message(kA, "call", kB, "do it", true).value());
  auto blank = store.recover_sent_message(kA, "call", "   ", "do it", true).value();
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->recipient_session_id, kB);

  // An entry that begins with the key but names no root session fails the whole search.
  fs::create_directories(state_root() / "root-agents" / (std::string(kB.substr(0, 8)) + "-stray"));
  EXPECT_EQ(message(store.recover_sent_message(kA, "call", kB.substr(0, 8), "do it", true)),
            "invalid root-agent presence: root session id must be a UUID");
  EXPECT_TRUE(store.recover_sent_message(kA, "call", kB.substr(0, 10), "do it", true).value())
      << "an entry the key does not select is not looked at";
}

// The receiver is killed holding a claimed message; when the session binds again the message is
// found in processing and delivered exactly once.
TEST_F(DeliveryTest, AKilledReceiverLeavesItsMessageForTheNextBind) {
  Mailbox box;
  RootMessageEnvelope e;
  {
    auto b = store.bind(kB).value();
    box = b.mailbox();
    e = send(box, "m", 1);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto b = store.bind(kB);
    if (b && b->claim_next().value_or(std::nullopt)) (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(message(store.bind(kB)), "root session " + std::string(kB) + " is already active");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  auto b = store.bind(kB).value();
  auto stuck = b.processing_messages().value();
  ASSERT_EQ(ids(stuck), std::vector<std::string>{e.id});
  EXPECT_FALSE(b.completed_message(stuck[0]).value());
  ASSERT_TRUE(b.return_to_pending(stuck[0]));
  auto again = b.claim_next().value().value();
  ASSERT_TRUE(b.complete(again, RootMessageOutcome::Success, again.created_at));
  EXPECT_FALSE(b.claim_next().value());
  EXPECT_TRUE(b.processing_messages().value().empty());
}

}  // namespace
}  // namespace dovek_session_store::root_agents
