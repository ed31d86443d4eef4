#include "session-store/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "log/log.h"
#include "session-store/format/title.h"
#include "session-store/log_testing.h"
#include "testing/memory_room.h"
#include "testing/temp_home.h"

namespace dovek_session_store::reader {
namespace {

using format::ItemKind;
using format::SessionItem;

std::string line(const SessionItem& item, std::optional<std::string> turn = std::nullopt, int64_t seconds = 1000) {
  return *format::encode_line(
      {.turn_id = std::move(turn), .ts = dovek_formats::Timestamp::from_unix(seconds), .item = item});
}

std::string header(std::string model = "m1") {
  format::SessionMeta meta;
  meta.id = "s1";
  meta.model_provider = "p";
  meta.model = std::move(model);
  meta.cli_version = "0.1.0";
  meta.cwd = "/w";
  return line(SessionItem::make<ItemKind::Meta>(meta));
}

SessionItem user(std::string text) {
  format::UserItem u;
  u.text = std::move(text);
  return SessionItem::make<ItemKind::User>(std::move(u));
}

SessionItem shell(std::string command, format::UserShellStatus status) {
  format::UserShellExecution s;
  s.command = std::move(command);
  s.status = status;
  return SessionItem::make<ItemKind::UserShell>(std::move(s));
}

class ReaderTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& bytes) {
    auto p = dir_.path() / "t.jsonl";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  dovek_testing::TempDir dir_;
};

TEST_F(ReaderTest, HeaderErrorsHaveFixedTexts) {
  struct Case {
    std::string bytes;
    uint64_t before;
    std::string message;
  };
  const Case cases[] = {
      {"", UINT64_MAX, "malformed session header: empty file"},
      {header(), 0, "malformed session header: empty file"},
      {"not json\n", UINT64_MAX, "malformed session header: first line: expected ident at line 1 column 2"},
      {line(user("hi")), UINT64_MAX, "malformed session header: first line is not `meta`"},
  };
  for (const auto& c : cases) {
    auto r = load_before(write(c.bytes), c.before);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().is_malformed_header());
  }
  EXPECT_EQ(load_before(dir_.path() / "missing.jsonl", UINT64_MAX).error().io()->kind(),
            dovek_fs::io::ErrorKind::NotFound);
}

TEST_F(ReaderTest, AFirstLineThatOpensNoRecordFailsAsAWholeLineWould) {
  // Such a line is refused from its first bytes, with the error the whole line gives; bytes that
  // could still open a record are read to the line's end.
  const std::string starts[] = {std::string(1, '\0'), "}", "  \t\x01", "\xc3\xa9", "\xff"};
  for (const auto& start : starts) {
    auto whole = read_header(write(start + "\n"));
    ASSERT_FALSE(whole) << start;
    auto long_line = read_header(write(start + std::string(100000, 'x') + "\n"));
    ASSERT_FALSE(long_line) << start;
    EXPECT_EQ(long_line.error().message(), whole.error().message()) << start;
  }
  EXPECT_EQ(read_header(write(std::string(20000, ' ') + std::string(20000, '\0'))).error().message(),
            "malformed session header: first line: expected value at line 1 column 20001");
  // A first character that the reader's 8 KiB buffer cuts in two.
  EXPECT_EQ(read_header(write(std::string(8191, ' ') + "\xc3\xa9" + std::string(20000, 'x'))).error().message(),
            "malformed session header: first line: expected value at line 1 column 8192");
  EXPECT_EQ(read_header(write("\xff" + std::string(20000, 'x'))).error().message(),
            "stream did not contain valid UTF-8");
  EXPECT_EQ(read_header(write("nul" + std::string(100000, 'x') + "\n")).error().message(),
            "malformed session header: first line: expected ident at line 1 column 4");
  // What lies past the first piece still counts: bytes that are not UTF-8, or a line that is
  // white space to its end.
  EXPECT_EQ(read_header(write("x" + std::string(100000, 'x') + "\xff\n")).error().message(),
            "stream did not contain valid UTF-8");
  EXPECT_EQ(read_header(write(std::string(100000, '\v') + "\n" + header())).error().message(),
            read_header(write("\v\n" + header())).error().message());
  EXPECT_EQ(read_header(write(std::string(100000, '\v') + "x\n")).error().message(),
            read_header(write("\vx\n")).error().message());
}

TEST_F(ReaderTest, BadLinesAreSkippedAndCounted) {
  dovek_log::Capture log;
  std::string h = header();
  std::string bytes = h + "\n  \r\n" + "{broken\n" + header() + line(user("first words"), "t1") +
                      line(SessionItem::make<ItemKind::ModelChanged>(format::ModelChangedItem{"m2"})) + "{torn";
  auto loaded = load_before(write(bytes), UINT64_MAX);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->items.size(), 2u);
  EXPECT_EQ(loaded->title, "first words");
  EXPECT_EQ(loaded->meta.model, "m2");
  EXPECT_EQ(loaded->item_ids[0], "t1");
  size_t model_line_at = h.size() + 5 + 8 + header().size() + line(user("first words"), "t1").size();
  EXPECT_EQ(loaded->item_ids[1], "record-" + std::to_string(model_line_at));

  auto malformed = log_testing::with_message(log, "skipping malformed session line");
  ASSERT_EQ(malformed.size(), 2u);
  EXPECT_EQ(log_testing::field(malformed[0], "line_idx"), "3");
  EXPECT_EQ(malformed[0].target, "dovek_session_store::reader::parsing");
  EXPECT_EQ(log_testing::field(malformed[1], "line_idx"), "7");
  auto meta = log_testing::with_message(log, "unexpected `meta` after header \u2014 skipping");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(log_testing::field(meta[0], "line_idx"), "4");
}

TEST_F(ReaderTest, BeforeLimitsTheBytesRead) {
  std::string bytes = header() + line(user("one")) + line(user("two"));
  auto whole = load_before(write(bytes), UINT64_MAX);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->items.size(), 2u);
  auto cut = load_before(write(bytes), bytes.size() - 5);  // inside the last line
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->items.size(), 1u);
}

// Room for the records is kept by what the bytes could hold, not by the number of lines: blank
// and stray lines are skipped, and a transcript of a few hundred megabytes of line feeds asked
// for more memory than the machine has.
TEST_F(ReaderTest, BlankAndStrayLinesKeepNoRoomForRecords) {
  constexpr size_t kLines = 20000;
  std::string bytes = header();
  for (size_t i = 0; i < kLines; ++i) bytes += i % 2 == 0 ? "\n" : "x\n";
  bytes += line(user("last"), "t1");
  auto loaded = load_before(write(bytes), UINT64_MAX);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->items.size(), 1u);
  EXPECT_LE(loaded->items.capacity(), kLines / 10);
  EXPECT_LE(loaded->item_ids.capacity(), kLines / 10);
}

TEST_F(ReaderTest, LineThatIsNotUtf8FailsTheLoad) {
  auto r = load_before(write(header() + "{\"x\":\"\xff\"}\n"), UINT64_MAX);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");
  EXPECT_EQ(r.error().io()->kind(), dovek_fs::io::ErrorKind::InvalidData);
}

// A crash can cut the last line anywhere, inside a character too: that line alone is lost (or
// kept when it still reads as a record), while a whole line that is not UTF-8 fails the load.
TEST_F(ReaderTest, TornLastLineIsSkippedWhateverItHolds) {
  const std::string two = line(user("caf\xc3\xa9 two"), "t2");
  struct Case {
    std::string name;
    std::string tail;
    uint64_t before;
    size_t items;  // when the load succeeds
    size_t warnings;
    std::string error;  // when it fails
  };
  // A line that opens no record is read in pieces of the reader's 8,192 bytes: one that a piece
  // ends inside a character.
  const size_t to_piece_end = 8191 - header().size() - line(user("one")).size();
  const Case cases[] = {
      {"torn inside a character", two.substr(0, two.find("\xa9")), UINT64_MAX, 1, 1, ""},
      {"other bytes, a character across two pieces", "x" + std::string(to_piece_end - 1, 'a') + "\xc3\xa9\n" + two,
       UINT64_MAX, 2, 1, ""},
      {"other bytes, not UTF-8 past the first piece", "x" + std::string(20000, 'a') + "\xff\n" + two, UINT64_MAX, 0, 0,
       "stream did not contain valid UTF-8"},
      {"other bytes, torn inside a character past the first piece", "x" + std::string(20000, 'a') + "\xc3", UINT64_MAX,
       1, 1, ""},
      {"torn after the first byte of a character", "\xc3", UINT64_MAX, 1, 1, ""},
      {"torn, still a whole record", two.substr(0, two.size() - 1), UINT64_MAX, 2, 0, ""},
      {"torn, not JSON", "{\"ts\":\"20", UINT64_MAX, 1, 1, ""},
      {"torn, a record with other bytes after it", two.substr(0, two.size() - 1) + "ive\"", UINT64_MAX, 1, 1, ""},
      {"cut by `before` right after that record", two.substr(0, two.size() - 1) + "ive\"",
       header().size() + line(user("one")).size() + two.size() - 1, 2, 0, ""},
      {"cut by `before` inside a character", two, header().size() + line(user("one")).size() + two.find("\xa9"), 1, 1,
       ""},
      {"whole line, not UTF-8", "{\"ts\":\"\xc3\"}\n", UINT64_MAX, 0, 0, "stream did not contain valid UTF-8"},
      {"whole record, not UTF-8 in a skipped member", two.substr(0, two.size() - 2) + ",\"x\":\"\xff\"}\n", UINT64_MAX,
       0, 0, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    dovek_log::Capture log;
    auto r = load_before(write(header() + line(user("one")) + c.tail), c.before);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      EXPECT_EQ(r.error().io()->kind(), dovek_fs::io::ErrorKind::InvalidData) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->items.size(), c.items) << c.name;
    EXPECT_EQ(log_testing::with_message(log, "skipping malformed session line").size(), c.warnings) << c.name;
  }
}

// The address space a sanitizer reserves leaves no room for a limit on it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A line that opens no record (a sparse run of zero bytes, whole or torn at the end) is skipped
// without being held: 512 MiB of each load with far less memory than that to spare.
TEST_F(ReaderTest, HugeLinesOfOtherBytesAreSkippedWithoutHoldingThem) {
  constexpr uintmax_t kRun = uintmax_t{512} << 20;
  auto p = write(header() + line(user("one")));
  std::filesystem::resize_file(p, std::filesystem::file_size(p) + kRun);
  std::ofstream(p, std::ios::app | std::ios::binary) << "\n" << line(user("two"));
  std::filesystem::resize_file(p, std::filesystem::file_size(p) + kRun);
  EXPECT_EQ(dovek_testing::within_memory_room([&] {
              auto loaded = load_before(p, UINT64_MAX);
              return loaded && loaded->items.size() == 2 && loaded->items[1].get<ItemKind::User>().text == "two";
            }),
            "held");
}

// A line of blanks has no sparse form: it is written out, and the room left is smaller than it.
constexpr size_t kBlankRun = size_t{48} << 20;
constexpr rlim_t kBlankRoom = rlim_t{16} << 20;

// Blanks are dropped as they are read, whatever follows them: a line of nothing else, in the
// middle or torn at the end, is skipped, and a record after them on its line still loads.
TEST_F(ReaderTest, HugeRunsOfBlanksAreSkippedWithoutHoldingThem) {
  const std::string blanks(kBlankRun, ' ');
  auto p = write(header() + line(user("one")) + blanks + "\t\r\n" + blanks + line(user("two")) + blanks);
  EXPECT_EQ(dovek_testing::within_memory_room(
                [&] {
                  auto loaded = load_before(p, UINT64_MAX);
                  return loaded && loaded->items.size() == 2 && loaded->items[1].get<ItemKind::User>().text == "two" &&
                         loaded->item_ids[1] ==
                             "record-" + std::to_string(header().size() + line(user("one")).size() + kBlankRun + 3);
                },
                kBlankRoom),
            "held");
  // As the header, such a line fails as it would whole, at the same column.
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
    return dir_.path() / name;
  };
  const auto other = put("other.jsonl", blanks + "x\n"), blank = put("blank.jsonl", blanks + "\n");
  const std::string blank_error = read_header(write(" \n")).error().message();
  const std::string other_error =
      "malformed session header: first line: expected value at line 1 column " + std::to_string(kBlankRun + 1);
  EXPECT_EQ(dovek_testing::within_memory_room(
                [&] {
                  auto r = read_header(other), b = read_header(blank);
                  return !r && r.error().message() == other_error && !b && b.error().message() == blank_error;
                },
                kBlankRoom),
            "held");
}
// Other white space is written out as well: a line of it is skipped without holding it, and so
// is one that goes on with other bytes after it.
TEST_F(ReaderTest, HugeRunsOfOtherWhiteSpaceAreSkippedWithoutHoldingThem) {
  std::string nbsp;
  nbsp.reserve(kBlankRun);
  while (nbsp.size() < kBlankRun) nbsp += "\xc2\xa0";
  const std::string tabs(kBlankRun, '\v');
  auto p =
      write(header() + line(user("one")) + tabs + "\n" + nbsp + "x\n" + " " + nbsp + "\n" + line(user("two")) + nbsp);
  EXPECT_EQ(dovek_testing::within_memory_room(
                [&] {
                  dovek_log::Capture log;
                  auto loaded = load_before(p, UINT64_MAX);
                  return loaded && loaded->items.size() == 2 && loaded->items[1].get<ItemKind::User>().text == "two" &&
                         log_testing::with_message(log, "skipping malformed session line").size() == 1;
                },
                kBlankRoom),
            "held");
}
#endif

// A line led by white space that JSON does not take (vertical tab, form feed, U+00A0 and the
// rest) is no record: one of nothing but white space is skipped without a word, any other is
// warned of as its whole text parses, at its column, whatever pieces it is read in.
TEST_F(ReaderTest, LinesOfOtherWhiteSpaceAreBlankOrMalformedAsTheirWholeText) {
  const std::string nbsp = "\xc2\xa0", ideographic = "\xe3\x80\x80";
  const std::string run(20000, '\v');
  const std::string record = line(user("hidden"));
  // The reader's pieces are 8,192 bytes: this one ends two bytes into the character.
  const std::string cut = std::string(8190 - header().size(), ' ') + ideographic;
  struct Case {
    std::string name;
    std::string text;  // without its line feed
    bool warned;
  };
  const Case cases[] = {
      {"vertical tabs", run, false},
      {"form feeds and spaces", " \t" + std::string(9000, '\f') + " \r", false},
      {"no-break spaces",
       [&] {
         std::string s;
         for (int i = 0; i < 7000; ++i) s += nbsp;
         return s;
       }(),
       false},
      {"an ideographic space cut across pieces", cut + nbsp, false},
      {"vertical tabs, then a word", run + "x", true},
      {"a no-break space, then a record", "  " + nbsp + record.substr(0, record.size() - 1), true},
      {"an ideographic space cut across pieces, then a word", cut + "x", true},
      {"a lone ideographic space", ideographic, false},
      {"a lone no-break space before a zero byte", nbsp + std::string(1, '\0'), true},
  };
  for (const auto& c : cases) {
    dovek_log::Capture log;
    auto loaded = load_before(write(header() + c.text + "\n" + line(user("after"))), UINT64_MAX);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    ASSERT_EQ(loaded->items.size(), 1u) << c.name;
    EXPECT_EQ(loaded->item_ids[0], "record-" + std::to_string(header().size() + c.text.size() + 1)) << c.name;
    auto malformed = log_testing::with_message(log, "skipping malformed session line");
    ASSERT_EQ(malformed.size(), c.warned ? 1u : 0u) << c.name;
    if (c.warned) {
      auto whole = format::read_line(c.text);
      ASSERT_FALSE(whole) << c.name;
      EXPECT_EQ(log_testing::field(malformed[0], "error"), format::JsonError::from(whole.error()).to_string())
          << c.name;
    }
  }
  // Not UTF-8 past the first piece fails the load as the whole line does; cut short at the end,
  // the line is only skipped.
  auto bad = load_before(write(header() + run + "\xff\n" + line(user("after"))), UINT64_MAX);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
  dovek_log::Capture log;
  auto torn = load_before(write(header() + line(user("one")) + run + "\xe3\x80"), UINT64_MAX);
  ASSERT_TRUE(torn) << torn.error().message();
  EXPECT_EQ(torn->items.size(), 1u);
  EXPECT_EQ(log_testing::with_message(log, "skipping malformed session line").size(), 1u);
}

// The blanks before a line's first other byte count in the column of its warning.
TEST_F(ReaderTest, AWarningCountsTheBlanksBeforeTheLine) {
  dovek_log::Capture log;
  auto loaded = load_before(write(header() + std::string(20000, ' ') + "x\n" + " \t{bad\n"), UINT64_MAX);
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto malformed = log_testing::with_message(log, "skipping malformed session line");
  ASSERT_EQ(malformed.size(), 2u);
  EXPECT_EQ(log_testing::field(malformed[0], "error"), "expected value at line 1 column 20001");
  EXPECT_EQ(log_testing::field(malformed[1], "error"), "key must be a string at line 1 column 4");
}

TEST_F(ReaderTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  const auto fifo = dir_.path() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir_.path() / "zero.jsonl");
  for (const auto& p : {fifo, dir_.path() / "zero.jsonl"}) {
    auto loaded = load_before(p, UINT64_MAX);
    ASSERT_FALSE(loaded) << p;
    EXPECT_EQ(loaded.error().message(), "invalid session file") << p;
    EXPECT_EQ(loaded.error().io()->kind(), dovek_fs::io::ErrorKind::InvalidData) << p;
    EXPECT_EQ(read_header(p).error().message(), "invalid session file") << p;
  }
}

TEST_F(ReaderTest, ShellRunsUnderOneIdCollapseIntoTheFirstPlace) {
  std::string bytes = header() + line(shell("make", format::UserShellStatus::Incomplete), "t1") + line(user("x")) +
                      line(shell("make", format::UserShellStatus::Completed), "t1");
  auto loaded = load_before(write(bytes), UINT64_MAX);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->items.size(), 2u);
  ASSERT_EQ(loaded->item_ids.size(), 2u);
  EXPECT_EQ(loaded->items[0].get<ItemKind::UserShell>().status, format::UserShellStatus::Completed);
  EXPECT_EQ(loaded->title, "! make");
}

TEST_F(ReaderTest, FirstBlankUserTextStillFixesTheTitle) {
  auto loaded = load_before(write(header() + line(user("   ")) + line(user("later"))), UINT64_MAX);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->title, "");
  auto none = load_before(write(header() + "\n\n"), UINT64_MAX);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty());
  EXPECT_FALSE(none->title);
  EXPECT_FALSE(none->goal);
}

TEST_F(ReaderTest, InvalidSkillMentionsAreDroppedWithAWarning) {
  dovek_log::Capture log;
  format::UserItem u;
  u.text = "use /lint and /fmt x";
  u.skill_mentions = {{"lint", 4, 9}, {"and", 9, 13}, {"fmt", 14, 18}, {"fmt", 14, 18}};
  auto loaded = load_before(write(header() + line(SessionItem::make<ItemKind::User>(u))), UINT64_MAX);
  ASSERT_TRUE(loaded);
  const auto& kept = loaded->items[0].get<ItemKind::User>().skill_mentions;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "lint");
  EXPECT_EQ(kept[1].name, "fmt");
  auto warned = log_testing::with_message(log, "discarding invalid persisted skill mention metadata");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "dovek_session_store::reader");
  EXPECT_EQ(log_testing::field(warned[0], "discarded"), "2");
  EXPECT_EQ(log_testing::field(warned[0], "line_idx"), "1");
}

TEST_F(ReaderTest, GoalReplay) {
  goal::SessionGoal g;
  g.goal_id = "g1";
  g.objective = "ship";
  g.token_budget = 100;
  g.tokens_used = 90;
  auto usage = [](std::string id) {
    return SessionItem::make<ItemKind::GoalUsage>(
        goal::GoalUsageItem{goal::GoalUsageDelta{std::move(id), 20, 5, true}});
  };
  std::string bytes = header() + line(SessionItem::make<ItemKind::GoalSet>(goal::GoalSetItem{g})) +
                      line(usage("other"), std::nullopt, 1500) + line(usage("g1"), std::nullopt, 2000);
  auto loaded = load_before(write(bytes), UINT64_MAX);
  ASSERT_TRUE(loaded && loaded->goal);
  EXPECT_EQ(loaded->goal->tokens_used, 110u);
  EXPECT_EQ(loaded->goal->turns, 1u);
  EXPECT_EQ(loaded->goal->time_used_seconds, 5u);
  EXPECT_EQ(loaded->goal->updated_at, 2000);
  EXPECT_EQ(loaded->goal->status, goal::GoalStatus::BudgetLimited);

  g.status = goal::GoalStatus::Paused;
  bytes = header() + line(SessionItem::make<ItemKind::GoalSet>(goal::GoalSetItem{g})) + line(usage("g1"));
  loaded = load_before(write(bytes), UINT64_MAX);
  EXPECT_EQ(loaded->goal->status, goal::GoalStatus::Paused);

  bytes += line(SessionItem::make<ItemKind::GoalClear>(goal::GoalClearItem{"g1"}));
  EXPECT_FALSE(load_before(write(bytes), UINT64_MAX)->goal);
}

TEST_F(ReaderTest, ExternalSessionIdentityAndPermission) {
  using R = format::Record;
  auto ext = [](R::Event e) { return SessionItem::make<ItemKind::External>(R{std::move(e)}); };
  std::string bytes =
      header() + line(ext(R::Opened{format::ExternalAgent::Claude, "n1"})) + line(ext(R::PermissionChanged{"ask"}));
  auto loaded = load_before(write(bytes), UINT64_MAX);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->external(), (std::pair{format::ExternalAgent::Claude, std::string_view("n1")}));
  EXPECT_EQ(loaded->external_permission(), "ask");
  bytes += line(ext(R::Forked{"n2", "a", "b", "full"}));
  loaded = load_before(write(bytes), UINT64_MAX);
  EXPECT_EQ(loaded->external()->second, "n2");
  EXPECT_EQ(loaded->external_permission(), "full");
  EXPECT_FALSE(load_before(write(header() + line(user("x"))), UINT64_MAX)->external());
}

TEST(DeriveTitle, Cases) {
  std::string a61(61, 'a');
  std::string forty = std::string(40, 'b') + " " + std::string(20, 'c');
  std::string twenty = std::string(20, 'd') + " " + std::string(40, 'e');
  const std::pair<std::string, std::string> cases[] = {
      {"  fix \t the\n  build  ", "fix the build"}, {a61, std::string(59, 'a') + "\u2026"},
      {forty, std::string(40, 'b') + "\u2026"},     {twenty, twenty.substr(0, 59) + "\u2026"},
      {std::string(60, 'f'), std::string(60, 'f')}, {"   ", ""},
      {"\u3000wide\u00a0space", "wide space"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(format::derive_title(in), want) << in;
}

}  // namespace
}  // namespace dovek_session_store::reader
