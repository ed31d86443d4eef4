/*
 * Runs append and load on real files in a temporary directory. One test takes prompts through
 * both; another puts a FIFO where the file belongs. The malformed-line and entry-limit tests write
 * the file directly, so they check load apart from what append produces.
 */
#include "dovek-tui/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "log/log.h"
#include "testing/temp_home.h"

namespace dovek_tui {

namespace {

namespace hf = dovek_tui::history_file;

// The temporary stream is flushed and closed at the end of the statement, so a load right after it
// sees all the bytes.
void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(HistoryFile, AppendCreatesAnOwnerOnlyFileAndRoundTrips) {
  dovek_testing::TempDir dir;
  auto path = dir.path() / "state" / "deep" / "history.jsonl";
  // Neither the file nor its two parent directories exist yet.
  EXPECT_TRUE(hf::load(path).empty());
  ASSERT_TRUE(hf::append(path, "say \"hi\"\nthen go"));
  ASSERT_TRUE(hf::append(path, ""));
  ASSERT_TRUE(hf::append(path, "second"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = dovek_testing::read_file(path);
  // Three appends leave two lines: the empty text wrote none, and the newline inside the first
  // prompt is escaped.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.rfind(R"({"text":"say \"hi\"\nthen go","ts":)", 0), 0u) << text;
  EXPECT_EQ(text.find(' ', text.find("go")), std::string::npos);
  EXPECT_EQ(hf::load(path), (std::vector<std::string>{"say \"hi\"\nthen go", "second"}));
}

// A FIFO where the file belongs, nobody at its other end: the append fails with the open's error
// and the load finds no history, neither waiting for a reader.
TEST(HistoryFile, AFifoInItsPlaceHoldsNeitherAppendNorLoad) {
  dovek_testing::TempDir dir;
  auto path = dir.path() / "history.jsonl";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Runs on its own thread, so a blocked open shows up as a timeout instead of hanging here.
  auto appending = std::async(std::launch::async, [&] { return hf::append(path, "lost"); });
  if (appending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the waiting open so that the test can end.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    // A future from std::async blocks in its destructor until the task ends, so the append has to
    // finish before FAIL returns.
    appending.wait();
    ::close(reader);
    FAIL() << "the append waited for a reader";
  }
  auto appended = appending.get();
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message(), "No such device or address (os error 6)");
  EXPECT_TRUE(hf::load(path).empty());
}

TEST(HistoryFile, LoadSkipsMalformedLinesWithOneWarningEach) {
  dovek_testing::TempDir dir;
  auto path = dir.path() / "history.jsonl";
  // Of these nine lines only the first and last load: a CRLF ending, another field order and an
  // unknown field are all accepted. The empty line is skipped silently; the other six warn, the
  // one of three spaces included.
  write(path,
        "{\"text\":\"a\",\"ts\":1}\r\n"
        "\n"
        "{\"text\":\"only text\"}\n"
        "{\"text\":\"neg\",\"ts\":-1}\n"
        "{\"text\":\"word\",\"ts\":\"x\"}\n"
        "   \n"
        "not json\n"
        "{\"text\":\"tail\",\"ts\":1} x\n"
        "{\"ts\":2,\"other\":true,\"text\":\"b\"}\n");
  dovek_log::Capture capture;
  EXPECT_EQ(hf::load(path), (std::vector<std::string>{"a", "b"}));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 6u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, dovek_log::Level::Warn);
    EXPECT_EQ(e.message, "skipping malformed history line");
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].first, "error");
  }
}

TEST(HistoryFile, LoadKeepsTheNewestThousand) {
  dovek_testing::TempDir dir;
  auto path = dir.path() / "history.jsonl";
  std::string s;
  for (int i = 0; i < 1500; ++i) s += "{\"text\":\"p" + std::to_string(i) + "\",\"ts\":0}\n";
  write(path, s);
  auto texts = hf::load(path);
  ASSERT_EQ(texts.size(), 1000u);
  EXPECT_EQ(texts.front(), "p500");
  EXPECT_EQ(texts.back(), "p1499");
  // This write replaces the earlier content. The byte 0xFF occurs in no valid UTF-8, so load
  // returns nothing.
  write(path, std::string("{\"text\":\"\xff\",\"ts\":0}\n"));
  EXPECT_TRUE(hf::load(path).empty());
}

}  // namespace

}  // namespace dovek_tui
