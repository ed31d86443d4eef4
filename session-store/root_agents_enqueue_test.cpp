#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "log/log.h"
#include "session-store/log_testing.h"
#include "session-store/root_agents.h"
#include "session-store/root_agents_testing.h"
#include "testing/temp_home.h"

namespace dovek_session_store::root_agents {
namespace {

namespace fs = std::filesystem;
using mailbox::RootMessageOutcome;

using namespace root_agents_testing;
constexpr std::string_view kC = "16fd2706-8baf-433b-82eb-8c7fada847da";

class EnqueueTest : public dovek_testing::TempHomeTest {
 protected:
  void SetUp() override {
    a.emplace(store.bind(kA).value());
    b.emplace(store.bind(kB).value());
    for (auto* r : {&*a, &*b}) {
      RootAgentPresence p;
      p.session_id = r->session_id();
      p.cwd = "/w";
      p.model = "m";
      ASSERT_TRUE(r->publish_presence(p));
    }
  }
  [[nodiscard]] Result<RootMessageDraft> draft(std::string call, std::string body = "do it", bool reply = true,
                                               std::string_view to = kB) {
    return RootMessageDraft::explicit_message(kA, to, call, reply, nullptr, std::move(body),
                                              dovek_formats::Timestamp::now());
  }
  [[nodiscard]] Result<RootMessageReceipt> send(std::string call, std::string body = "do it", bool reply = true) {
    auto d = draft(std::move(call), std::move(body), reply);
    if (!d) return std::unexpected(d.error());
    return store.enqueue(std::move(*d));
  }
  size_t files(const fs::path& dir) { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }

  RootAgentStore store{dovek_config::paths::Paths::from_root(state_root()).value()};
  std::optional<ActiveRoot> a, b;
};

TEST_F(EnqueueTest, RetriesReturnTheFirstReceipt) {
  auto first = send("call-1").value();
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_TRUE(first.expect_reply);
  EXPECT_EQ(send("call-1").value(), first) << "a new draft with a new time is the same message";
  EXPECT_EQ(files(b->mailbox().pending), 1u);
  EXPECT_EQ(message(send("call-1", "other body")), "root-agent delivery collision for " + first.delivery_id);

  auto claimed = b->claim_next().value().value();
  EXPECT_EQ(send("call-1").value(), first);
  ASSERT_TRUE(b->complete(claimed, RootMessageOutcome::Success, claimed.created_at));
  EXPECT_EQ(send("call-1").value(), first);
  EXPECT_EQ(send("call-2", "next", false).value().sequence, 2u);
}

TEST_F(EnqueueTest, RecipientsMustBeLiveAndNotFull) {
  EXPECT_EQ(message(draft("c", "x", true, kA)), "root session cannot message itself");
  auto to_c = draft("c", "x", true, kC).value();
  EXPECT_EQ(message(store.enqueue(to_c)),
            "root session " + std::string(kC) + " is not an active materialized recipient");
  { auto c = store.bind(kC).value(); }  // a directory but no live agent
  EXPECT_EQ(message(store.enqueue(to_c)),
            "root session " + std::string(kC) + " is not an active materialized recipient");

  for (int i = 0; i < 32; ++i) ASSERT_TRUE(send("fill-" + std::to_string(i), "x", i % 2 == 0)) << i;
  EXPECT_EQ(message(send("one-more")), "root-agent mailbox is full (32 work items)");

  // An outcome is not a work item and is never refused for that; it needs the request claimed.
  auto request = RootMessageDraft::explicit_message(kB, kA, "ask", /*expect_reply=*/true, /*chain=*/nullptr, "question",
                                                    dovek_formats::Timestamp::now())
                     .value();
  ASSERT_TRUE(store.enqueue(request));
  auto stored = a->claim_next().value().value();
  auto early = stored;
  early.created_at.seconds -= 1;
  EXPECT_EQ(
      message(store.enqueue(RootMessageDraft::outcome(early, RootMessageKind::Result, "", early.created_at).value())),
      "root-agent delivery collision for " + stored.id);
  auto result = RootMessageDraft::outcome(stored, RootMessageKind::Result, "answer", stored.created_at).value();
  EXPECT_EQ(result.hop, stored.hop);
  ASSERT_TRUE(store.enqueue(result));
  ASSERT_TRUE(a->complete(stored, RootMessageOutcome::Success, stored.created_at));
  auto again = RootMessageDraft::outcome(stored, RootMessageKind::Status, "again", stored.created_at).value();
  EXPECT_EQ(message(store.enqueue(again)), "root-agent delivery collision for " + again.id) << "one outcome a request";

  // A request its recipient has not claimed cannot be answered.
  auto unclaimed = RootMessageDraft::explicit_message(kB, kA, "ask2", /*expect_reply=*/true, /*chain=*/nullptr,
                                                      "question", dovek_formats::Timestamp::now())
                       .value();
  ASSERT_TRUE(store.enqueue(unclaimed));
  auto waiting = read_envelope_file(a->mailbox().pending / (unclaimed.id + ".json")).value();
  auto early_answer = RootMessageDraft::outcome(waiting, RootMessageKind::Result, "", waiting.created_at).value();
  EXPECT_EQ(message(store.enqueue(early_answer)), "root-agent delivery not found: " + waiting.id);
}

TEST_F(EnqueueTest, DraftRules) {
  auto notice = RootMessageDraft::explicit_message(kB, kA, "n", /*expect_reply=*/false, /*chain=*/nullptr, "fyi",
                                                   dovek_formats::Timestamp::now())
                    .value()
                    .into_envelope(1);
  EXPECT_EQ(message(RootMessageDraft::outcome(notice, RootMessageKind::Result, "", notice.created_at)),
            "invalid root-agent mailbox record at : automatic outcomes require a request and result/status kind");
  auto request = notice;
  request.kind = RootMessageKind::Request;
  EXPECT_EQ(message(RootMessageDraft::outcome(request, RootMessageKind::Request, "x", notice.created_at)),
            "invalid root-agent mailbox record at : automatic outcomes require a request and result/status kind");

  auto chain = notice;
  chain.hop = 5;
  EXPECT_EQ(message(RootMessageDraft::explicit_message(kA, kB, "r", /*expect_reply=*/true, &chain, "reply",
                                                       chain.created_at)),
            "root-agent message chain exceeds the 6-send limit");
  chain.hop = 4;
  auto reply =
      RootMessageDraft::explicit_message(kA, kB, "r", /*expect_reply=*/true, &chain, "reply", chain.created_at).value();
  EXPECT_EQ(reply.hop, 5);
  EXPECT_EQ(reply.chain_id, chain.chain_id);
  EXPECT_EQ(message(RootMessageDraft::explicit_message(kB, kA, "r", /*expect_reply=*/true, &chain, "reply",
                                                       chain.created_at)),
            "invalid root-agent mailbox record at : message chain sender must be the current recipient");
  EXPECT_EQ(message(draft("a b")), "provider_tool_call_id contains disallowed character ' '; allowed: [A-Za-z0-9_-]");
}

TEST_F(EnqueueTest, AnInvalidFileUnderTheIdIsQuarantined) {
  auto d = draft("q").value();
  auto stray = d;
  stray.recipient_session_id = std::string(kC);
  ASSERT_TRUE(write_envelope_file(b->mailbox().processing / (d.id + ".json"), std::move(stray).into_envelope(9)));
  dovek_log::Capture capture;
  auto r = store.enqueue(d).value();
  EXPECT_EQ(r.sequence, 1u);
  EXPECT_TRUE(fs::exists(b->mailbox().quarantine / (d.id + ".json")));
  EXPECT_EQ(log_testing::with_message(capture, "quarantining invalid replay candidate").size(), 1u);
}

// Senders in several processes retry the same sends at once, and one is killed part way: every
// message stands once in the mailbox, with its own sequence number.
TEST_F(EnqueueTest, ConcurrentSendersDeliverEachMessageOnce) {
  constexpr int kProcesses = 4, kMessages = 6;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = ::fork();
    if (child == 0) {
      for (int m = 0; m < kMessages; ++m) {
        if (!send("call-" + std::to_string(m), "body " + std::to_string(m))) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::kill(children.back(), SIGKILL);
  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    ::waitpid(children[i], &status, 0);
    if (i + 1 < children.size()) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  std::set<uint64_t> sequences;
  for (int m = 0; m < kMessages; ++m) {
    auto r = send("call-" + std::to_string(m), "body " + std::to_string(m)).value();
    sequences.insert(r.sequence);
  }
  EXPECT_EQ(sequences.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(files(b->mailbox().pending), static_cast<size_t>(kMessages));
  EXPECT_EQ(files(b->mailbox().quarantine), 0u);
}

TEST_F(EnqueueTest, ConcurrentSendersFillTheMailboxExactlyToItsLimit) {
  // More distinct messages than the mailbox takes, from several processes at once: the count and
  // the sequence numbers are decided under the mailbox's lock, so exactly the limit gets in.
  constexpr int kProcesses = 8, kMessages = 6;
  static_assert(kProcesses * kMessages > static_cast<int>(kMailboxLimit));
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = ::fork();
    if (child == 0) {
      int sent = 0;
      for (int m = 0; m < kMessages; ++m) {
        auto r = send("call-" + std::to_string(p) + "-" + std::to_string(m));
        if (r) {
          ++sent;
        } else if (message(r) != "root-agent mailbox is full (32 work items)") {
          ::_exit(100);
        }
      }
      ::_exit(sent);
    }
    children.push_back(child);
  }
  int accepted = 0;
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "a refusal other than a full mailbox";
    accepted += WEXITSTATUS(status);
  }
  EXPECT_EQ(accepted, static_cast<int>(kMailboxLimit));
  EXPECT_EQ(files(b->mailbox().pending), kMailboxLimit);
  std::set<uint64_t> sequences;
  for (const auto& e : fs::directory_iterator(b->mailbox().pending)) {
    auto stored = read_envelope_file(e.path());
    ASSERT_TRUE(stored) << e.path();
    sequences.insert(stored->sequence);
  }
  EXPECT_EQ(sequences.size(), kMailboxLimit);
  EXPECT_EQ(*sequences.begin(), 1u);
  EXPECT_EQ(*sequences.rbegin(), kMailboxLimit);
}

}  // namespace
}  // namespace dovek_session_store::root_agents
