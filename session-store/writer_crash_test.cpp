// A writer killed at any moment leaves whole lines behind: at most the line being written is
// missing, never a part of one, never one before it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "log/log.h"
#include "session-store/reader.h"
#include "session-store/writer.h"
#include "testing/temp_home.h"

namespace dovek_session_store::writer {
namespace {

using format::ItemKind;

TEST(WriterCrash, KilledWriterLeavesWholeLines) {
  dovek_testing::TempDir dir;
  auto paths = dovek_config::paths::Paths::from_root(dir.path() / "state").value();
  const uint32_t seed = std::random_device{}();
  RecordProperty("seed", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 12; ++round) {
    auto w = SessionWriter::create_for_model_target(paths, "p", "m", "/w").value();
    std::filesystem::path transcript = w.path();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // Records of varied size, numbered, so a gap shows.
      for (uint64_t i = 0;; ++i) {
        if (i % 3 == 0) w.begin_turn("turn-" + std::to_string(i), i);
        std::string text = "record " + std::to_string(i) + " " + std::string(i * 37 % 3000, 'z');
        if (!w.append_user_with_contexts(text, {}, {}, {}, {})) ::_exit(2);
        if (i == 0) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

    std::ifstream in(transcript, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    size_t last_nl = bytes.rfind('\n');
    ASSERT_NE(last_nl, std::string::npos);
    std::string tail = bytes.substr(last_nl + 1);  // a line cut short, if any: it must not count

    auto loaded = reader::load_before(transcript, UINT64_MAX);
    ASSERT_TRUE(loaded) << loaded.error().message();
    size_t complete_lines = std::count(bytes.begin(), bytes.end(), '\n') - 1;  // the header's excluded
    ASSERT_EQ(loaded->items.size(), complete_lines) << "round " << round << ", tail: " << tail;
    for (size_t i = 0; i < loaded->items.size(); ++i) {
      const auto& text = loaded->items[i].get<ItemKind::User>().text;
      ASSERT_TRUE(text.starts_with("record " + std::to_string(i) + " ")) << "round " << round << " item " << i;
    }
  }
}

// Two runs that resumed one session append at the same time, each through its own writer in its
// own process: every line of both arrives whole, each run's in its own order.
TEST(WriterCrash, TwoProcessesAppendingAtOnceInterleaveWholeLines) {
  dovek_testing::TempDir dir;
  auto paths = dovek_config::paths::Paths::from_root(dir.path() / "state").value();
  auto first = SessionWriter::create_for_model_target(paths, "p", "m", "/w").value();
  ASSERT_TRUE(first.materialize());
  constexpr int kRecords = 150;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t children[2];
  for (int who = 0; who < 2; ++who) {
    children[who] = ::fork();
    ASSERT_GE(children[who], 0);
    if (children[who] != 0) continue;
    ::close(go[1]);
    auto w = SessionWriter::open_existing(first.path(), first.session_id(), first.spool_dir(), "/w");
    if (!w) ::_exit(2);
    char c;
    if (::read(go[0], &c, 1) != 0) ::_exit(3);  // both start once the pipe closes
    for (int i = 0; i < kRecords; ++i) {
      // Sizes past a page, so that one write call could land in pieces.
      std::string text = std::to_string(who) + " " + std::to_string(i) + " " + std::string(i * 97 % 9000, 'z');
      if (!w->append_user_with_contexts(text, {}, {}, {}, {})) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  dovek_log::Capture log;
  auto loaded = reader::load_before(first.path(), UINT64_MAX);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(log.events().empty()) << "no line is torn or glued to another";
  int next[2] = {0, 0};
  for (const auto& item : loaded->items) {
    const std::string& text = item.get<ItemKind::User>().text;
    int who = text[0] - '0';
    ASSERT_TRUE(who == 0 || who == 1) << text.substr(0, 20);
    EXPECT_TRUE(text.starts_with(std::to_string(who) + " " + std::to_string(next[who]) + " ")) << text.substr(0, 20);
    ++next[who];
  }
  EXPECT_EQ(next[0], kRecords);
  EXPECT_EQ(next[1], kRecords);
}

}  // namespace
}  // namespace dovek_session_store::writer
