/*
 * Exercises binding, publishing and listing root agents against a real state directory in a
 * temporary home. Tests go through RootAgentStore: bind yields a handle that holds the session,
 * publish_presence on that handle records its details, and discover and presence read them back.
 * The fixture's store and dir() point into the same state root, so a test can plant or inspect
 * files without going through the store. How long a handle lives matters, because letting it go
 * out of scope ends the session.
 */
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fstream>
#include <thread>

#include "log/log.h"
#include "session-store/log_testing.h"
#include "session-store/root_agents.h"
#include "session-store/root_agents_testing.h"
#include "testing/temp_home.h"

namespace dovek_session_store::root_agents {
namespace {

namespace fs = std::filesystem;

using namespace root_agents_testing;

// Limits needs this baseline to be valid: its first case passes it unchanged and expects "ok", so
// any other message comes from the field a case changes.
RootAgentPresence presence_of(std::string_view id, std::string model = "gpt") {
  RootAgentPresence p;
  p.session_id = std::string(id);
  p.cwd = "/work";
  p.model = std::move(model);
  p.process_id = 42;
  p.started_at = dovek_formats::Timestamp::from_unix(1735732800);
  return p;
}

class PresenceTest : public dovek_testing::TempHomeTest {
 protected:
  RootAgentStore store{dovek_config::paths::Paths::from_root(state_root()).value()};
  fs::path dir(std::string_view id) { return state_root() / "root-agents" / std::string(id); }
};

TEST(PresenceRulesTest, Limits) {
  std::string euro;
  // Adds one character of three UTF-8 bytes, giving 120 characters in 360 bytes. That title passes
  // and one more "x" fails, so the title limit counts characters, while the model limit counts
  // bytes.
  for (int i = 0; i < 120; ++i) euro += "\xe2\x82\xac";
  auto with = [](auto change) {
    RootAgentPresence p = presence_of(kA);
    change(p);
    return message(validate_presence(p, kA));
  };
  struct Case {
    std::string got, message;
  } cases[] = {
      {with([](auto&) {}), "ok"},
      {with([&](auto& p) { p.title = euro; }), "ok"},
      {with([&](auto& p) { p.title = euro + "x"; }), "invalid root-agent presence: title exceeds 120 characters"},
      {with([](auto& p) { p.model = std::string(256, 'm'); }), "ok"},
      {with([](auto& p) { p.model = std::string(257, 'm'); }),
       "invalid root-agent presence: model must be non-blank and at most 256 bytes"},
      {with([](auto& p) { p.model = "  "; }),
       "invalid root-agent presence: model must be non-blank and at most 256 bytes"},
      {with([](auto& p) { p.cwd = ""; }), "invalid root-agent presence: cwd must not be empty"},
      {with([](auto& p) { p.schema_version = 2; }), "invalid root-agent presence: unsupported schema version 2"},
      {with([](auto& p) { p.session_id = std::string(kB); }),
       "invalid root-agent presence: session id does not match its directory"},
      {with([](auto& p) { p.session_id = "x"; }), "invalid root-agent presence: root session id must be a UUID"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.message);
}

TEST_F(PresenceTest, OnlyBoundAndPublishedAgentsAreListed) {
  fs::remove_all(state_root());
  EXPECT_TRUE(store.discover().value().empty());
  EXPECT_FALSE(fs::exists(state_root())) << "discovery creates nothing";
  EXPECT_FALSE(store.presence(kA).value());

  // Declared outside the inner block so that it outlives `a`; once `a` is dropped, discovery must
  // still find exactly this one.
  auto b = store.bind(kB).value();
  {
    auto a = store.bind(kA).value();
    for (const char* d : {"pending", "processing", "completed", "quarantine"})
      EXPECT_TRUE(fs::is_directory(dir(kA) / d));
    EXPECT_EQ(message(store.bind(kA)), "root session " + std::string(kA) + " is already active");
    EXPECT_TRUE(store.discover().value().empty()) << "bound but not published";
    EXPECT_FALSE(store.presence(kA).value());

    auto pa = presence_of(kA);
    pa.title = "Title";
    ASSERT_TRUE(a.publish_presence(pa));
    ASSERT_TRUE(b.publish_presence(presence_of(kB)));
    // A handle may publish only for the session it was bound to. The next check shows that the
    // refused call left the earlier record as it was.
    EXPECT_EQ(message(a.publish_presence(presence_of(kB))),
              "invalid root-agent presence: session id does not match its directory");
    EXPECT_EQ(store.presence(kA).value(), pa);
    auto all = store.discover().value();
    ASSERT_EQ(all.size(), 2u);
    // kA comes first although kB was bound first, so the expected order follows the session id and
    // not the time of binding.
    EXPECT_EQ(all[0], (RootAgentSummary{.session_id = std::string(kA),
                                        .short_id = "0f8fad5b",
                                        .cwd = "/work",
                                        .model = "gpt",
                                        .title = "Title",
                                        .state = RootAgentState::Idle}));
    EXPECT_EQ(all[1].session_id, kB);
  }
  // Dropped: the presence is gone and the lock free; a record left behind by hand proves nothing.
  EXPECT_FALSE(fs::exists(dir(kA) / "presence.json"));
  std::ofstream(dir(kA) / "presence.json") << "{}";
  // "{}" lacks every field, yet the answer is an empty value and not an error: with no holder of
  // the session, the content does not count.
  EXPECT_FALSE(store.presence(kA).value());
  ASSERT_EQ(store.discover().value().size(), 1u);
  // The handle is kept in a variable so that the session is still bound at the next check, which
  // shows that binding, not dropping, removed the file.
  auto again = store.bind(kA).value();
  EXPECT_FALSE(fs::exists(dir(kA) / "presence.json")) << "a fresh bind removes a stale presence";
}

TEST_F(PresenceTest, BadPresencesAreSkippedWithAWarning) {
  auto a = store.bind(kA).value();
  auto b = store.bind(kB).value();
  ASSERT_TRUE(a.publish_presence(presence_of(kA)));
  // `b` is bound, so this session counts as live and its record gets examined. The record sits in
  // kB's directory but names kA, and that mismatch is the error expected below.
  std::ofstream(dir(kB) / "presence.json")
      << R"({"schema_version":1,"session_id":")" << kA << R"(","cwd":"/w","model":"m","state":"busy","process_id":1,)"
      << R"("started_at":"2025-01-01T00:00:00Z","extra":1})";
  // This directory holds neither a lock file nor a record; its name alone is enough for a warning.
  fs::create_directories(state_root() / "root-agents" / "not-a-session");
  dovek_log::Capture capture;
  auto all = store.discover().value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].session_id, kA);
  auto skipped = log_testing::with_message(capture, "skipping invalid root-agent presence");
  ASSERT_EQ(skipped.size(), 2u);
  std::map<std::string, std::string> errors;
  // Keyed by session so that the order of warnings does not matter. The logged id is the
  // directory's name: the bad record says kA but is found under kB.
  for (const auto& e : skipped) errors[log_testing::field(e, "session_id")] = log_testing::field(e, "error");
  EXPECT_EQ(errors[std::string(kB)], "invalid root-agent presence: session id does not match its directory");
  EXPECT_EQ(errors["not-a-session"], "invalid root-agent presence: root session id must be a UUID");
  EXPECT_EQ(message(store.presence(kB)), "invalid root-agent presence: session id does not match its directory");

  // Now the id matches and only cwd is left out, so the message has to mention that field.
  std::ofstream(dir(kB) / "presence.json", std::ios::trunc)
      << R"({"schema_version":1,"session_id":")" << kB << R"(","model":"m","state":"busy","process_id":1,)"
      << R"("started_at":"2025-01-01T00:00:00Z"})";
  EXPECT_NE(message(store.presence(kB)).find("cwd"), std::string::npos) << message(store.presence(kB));
}

TEST_F(PresenceTest, AProbeInProgressIsNotALiveAgent) {
  { auto a = store.bind(kA).value(); }
  // A prober holds the free lock for a moment while another process binds.
  int fd = ::open((dir(kA) / "active.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An flock lock belongs to the open file description, so this descriptor competes with the one
  // bind opens even though both are in one process.
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  // Unlocks from a second thread because bind runs on this one; bind has to outlast a hold of
  // about 20 ms.
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::flock(fd, LOCK_UN);
  });
  auto bound = store.bind(kA);
  // Joined before the close, so that the thread never unlocks a descriptor number that is already
  // closed.
  release.join();
  ::close(fd);
  EXPECT_EQ(message(bound), "ok");
}

}  // namespace
}  // namespace dovek_session_store::root_agents
