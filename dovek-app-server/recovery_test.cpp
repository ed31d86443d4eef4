#include "dovek-app-server/recovery.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "log/log.h"
#include "testing/temp_home.h"

namespace dovek_app_server::recovery {
namespace {

class RecoveryFile : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  std::filesystem::path file() const { return state_root() / "app-server" / "recovery.json"; }
  void put(std::string_view bytes) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  static std::vector<dovek_log::Event> warnings(const dovek_log::Capture& c) {
    std::vector<dovek_log::Event> out;
    for (auto& e : c.events())
      if (e.level == dovek_log::Level::Warn) out.push_back(e);
    return out;
  }
};

TEST_F(RecoveryFile, WrittenCompactPrivateAndTakenOnce) {
  std::vector<Recovered> sessions = {
      {.session_id = "s-1", .interrupted = true, .goal = false, .stopped_processes = {"npm run dev", "say \"hi\""}},
      {.session_id = "s-2", .interrupted = false, .goal = true, .stopped_processes = {}},
  };
  ASSERT_TRUE(write(paths(), sessions));
  EXPECT_EQ(dovek_testing::read_file(file()),
            R"({"sessions":[{"sessionId":"s-1","interrupted":true,"goal":false,"stoppedProcesses":["npm run dev",)"
            R"("say \"hi\""]},{"sessionId":"s-2","interrupted":false,"goal":true,"stoppedProcesses":[]}]})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  dovek_log::Capture log;
  EXPECT_EQ(take(paths()), sessions);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(take(paths()), std::nullopt);
  EXPECT_TRUE(warnings(log).empty());
}

TEST_F(RecoveryFile, EmptyListIsWrittenAndTakenAsNoSessions) {
  ASSERT_TRUE(write(paths(), {}));
  EXPECT_EQ(dovek_testing::read_file(file()), R"({"sessions":[]})");
  EXPECT_EQ(take(paths()), std::vector<Recovered>{});
}

TEST_F(RecoveryFile, MissingFileTakesNothingSilently) {
  dovek_log::Capture log;
  EXPECT_EQ(take(paths()), std::nullopt);
  EXPECT_TRUE(log.events().empty());
}

// The file goes before it is parsed: an unreadable one is warned about once and never again.
TEST_F(RecoveryFile, UnreadableFileIsDeletedAndWarned) {
  put(R"({"sessions":[{"sessionId":"s","interrupted":true,"goal":false,"stoppedProcesses":[],"note":"x"}]})");
  dovek_log::Capture log;
  EXPECT_EQ(take(paths()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
  auto w = warnings(log);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].target, "dovek_app_server::recovery");
  EXPECT_EQ(w[0].message, "the update's recovery file is unreadable");
  ASSERT_EQ(w[0].fields.size(), 1u);
  EXPECT_EQ(w[0].fields[0].first, "error");
  EXPECT_NE(w[0].fields[0].second.find("unknown field `note`"), std::string::npos) << w[0].fields[0].second;
  EXPECT_EQ(take(paths()), std::nullopt);
  EXPECT_EQ(warnings(log).size(), 1u);
}

TEST(RecoveryRecord, StrictReading) {
  const std::string entry = R"("sessionId":"s","interrupted":true,"goal":false,"stoppedProcesses":["a"])";
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {R"({"sessions":[]})", true},
      {R"( { "sessions" : [ {)" + entry + "} ] }\n ", true},
      {R"({"sessions":[{"stoppedProcesses":["a"],"goal":false,"interrupted":true,"sessionId":"s"}]})", true},
      {R"({"sessions":[{)" + entry + R"(,"note":1}]})", false},
      {R"({"sessions":[],"version":1})", false},
      {R"({"sessions":[],"sessions":[]})", false},
      {R"({"sessions":[{"SessionId":"s","interrupted":true,"goal":false,"stoppedProcesses":[]}]})", false},
      {R"({"sessions":[{"sessionId":"s","interrupted":1,"goal":false,"stoppedProcesses":[]}]})", false},
      {R"({"sessions":[{"sessionId":"s","interrupted":"true","goal":false,"stoppedProcesses":[]}]})", false},
      {R"({"sessions":[{"sessionId":"s","interrupted":null,"goal":false,"stoppedProcesses":[]}]})", false},
      {R"({"sessions":[{"sessionId":"s","interrupted":true,"stoppedProcesses":[]}]})", false},
      {R"({"sessions":[{"sessionId":"s","interrupted":true,"goal":false,"stoppedProcesses":[1]}]})", false},
      {R"({})", false},
      {R"([])", false},
      {R"({"sessions":[]} {})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Recovery::from_json(c.text).has_value(), c.reads) << c.text;
}

TEST(RecoveryContinuation, NamesTheStoppedProcesses) {
  const std::string sentence =
      "The Dovek daemon restarted for a Velmora update while you were working on this. Continue where you left off.";
  EXPECT_EQ(sentence.size(), 108u);
  EXPECT_EQ(continuation({}), sentence);
  EXPECT_EQ(continuation({"a"}),
            sentence + " The restart stopped these background processes: `a`. Start any you still need again.");
  EXPECT_EQ(continuation({"a", "b"}),
            sentence + " The restart stopped these background processes: `a`, `b`. Start any you still need again.");
}

TEST(RecoveryWarnings, FieldsInOrder) {
  dovek_log::Capture log;
  warn_unrecovered("s-1", std::nullopt);
  warn_unrecovered("s-1", "the session did not open");
  warn_goal_paused(std::nullopt);
  warn_goal_paused("refused");
  auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(events[0].message, "a session did not carry over the update");
  EXPECT_EQ(events[0].fields, (Fields{{"session_id", "s-1"}, {"error", "the session did not open"}}));
  EXPECT_EQ(events[1].message, "a paused goal did not resume after the update");
  EXPECT_EQ(events[1].fields, (Fields{{"error", "no answer"}}));
  EXPECT_EQ(events[2].fields, (Fields{{"error", "refused"}}));
  for (auto& e : events) EXPECT_EQ(e.target, "dovek_app_server::recovery");
}

}  // namespace
}  // namespace dovek_app_server::recovery
