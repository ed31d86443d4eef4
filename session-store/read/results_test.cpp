/*
 * Writes sessions through the fixture's writer and reads results back through read_result. The
 * tests cover page edges, the lookup of a call and its refusals, and results kept in spool files.
 * Several tests change the files behind the writer's back, so the order of their steps matters: a
 * torn line or a moved directory affects the reads that follow it.
 */
#include "session-store/read/results.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "session-store/read_testing.h"
#include "session-store/spool.h"
#include "testing/temp_home.h"

namespace dovek_session_store::read::results {
namespace {

namespace fs = std::filesystem;

class ResultsTest : public read_testing::SavedSessionTest<dovek_testing::TempHomeTest> {
 protected:
  // A failed ASSERT in a helper leaves only the helper, so the test body carries on after it.
  void result(std::string call_id, std::string content, uint8_t hidden = 0) {
    format::ToolResultItem r;
    r.call_id = std::move(call_id);
    r.content = std::move(content);
    r.ui_hidden_suffix_lines = hidden;
    ASSERT_TRUE(writer->append_tool_result(r));
  }
  // Spools the content first and then appends a record with the shortened text and the pointer.
  // The content must be large enough for maybe_spool to return a value, or the helper fails.
  void spooled(const std::string& call_id, const std::string& content) {
    spool::SpoolWriter spool(writer->spool_dir(), id());
    auto s = spool.maybe_spool(call_id, content).value();
    ASSERT_TRUE(s);
    format::ToolResultItem r;
    r.call_id = call_id;
    r.content = s->inline_text;
    r.spool = s->pointer;
    ASSERT_TRUE(writer->append_tool_result(r));
  }
  [[nodiscard]] std::expected<ResultPage, ReadError> page(std::string_view call_id, uint64_t offset,
                                                          std::optional<uint64_t> limit = std::nullopt) {
    return read_result(path(), writer->spool_dir(), id(), "acct", call_id, offset, limit);
  }
};

TEST_F(ResultsTest, PagesEndOnCharacterBoundaries) {
  // 70000 bytes make one full page of 65536 and a rest of 4464. The hidden count of 3 must show up
  // only with that rest, or with the empty page at 70000.
  result("ascii", std::string(70000, 'a'), 3);
  std::string wide;
  while (wide.size() < 70000) wide += "\xe2\x82\xac";  // 3 bytes each
  result("wide", wide);

  // In the "wide" rows 65536 is not a multiple of 3, so the first page stops at 65535 = 21845 * 3
  // and the second starts there.
  struct Case {
    std::string_view call;
    uint64_t offset;
    size_t bytes;
    std::optional<uint64_t> next;
    uint8_t hidden;
  } cases[] = {
      {"ascii", 0, 65536, 65536, 0},
      {"ascii", 65536, 4464, std::nullopt, 3},
      {"ascii", 70000, 0, std::nullopt, 3},
      {"wide", 0, 65535, 65535, 0},
      {"wide", 65535, wide.size() - 65535, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto p = page(c.call, c.offset);
    ASSERT_TRUE(p) << c.call << " " << c.offset << ": " << p.error().message();
    EXPECT_EQ(p->content.size(), c.bytes) << c.call << " " << c.offset;
    EXPECT_EQ(p->next_offset, c.next) << c.call << " " << c.offset;
    EXPECT_EQ(p->ui_hidden_suffix_lines, c.hidden) << c.call << " " << c.offset;
  }
  EXPECT_EQ(page("ascii", 0)->total_bytes, 70000u);
  // One past the end is refused, while 70000 itself is a valid offset in the table above.
  EXPECT_EQ(message(page("ascii", 70001)), "content offset must be a boundary within the content");
  EXPECT_EQ(message(page("wide", 1)), "content offset must be a boundary within the content");
}

TEST_F(ResultsTest, FindsExactlyOneRecordOfTheCall) {
  result("once", "short");
  result("twice", "a");
  // The two records are identical, yet the call still counts as ambiguous: ids are compared, not
  // contents.
  result("twice", "a");
  format::Record::ToolCompleted done;
  done.item_id = "mixed";
  done.output = "agent output";
  // The tool result and the external record below share the id "mixed", which shows that repeats
  // are found across the two kinds.
  result("mixed", "b");
  ASSERT_TRUE(writer->append_external(format::Record{done}));
  done.item_id = "agent";
  ASSERT_TRUE(writer->append_external(format::Record{done}));

  EXPECT_EQ(page("once", 0)->content, "short");
  EXPECT_EQ(page("agent", 0)->content, "agent output");
  struct Case {
    std::string_view call, session, account;
    std::string message;
  } cases[] = {
      {"twice", id(), "acct", "invalid persisted session data: ambiguous repeated call ID"},
      {"mixed", id(), "acct", "invalid persisted session data: ambiguous repeated call ID"},
      {"never", id(), "acct", "persisted result not found"},
      {"a/b", id(), "acct", "call_id contains disallowed character '/'; allowed: [A-Za-z0-9_-]"},
      {"", id(), "acct", "call_id must not be empty"},
      {"once", "../x", "acct", "session_id contains disallowed character '.'; allowed: [A-Za-z0-9_-]"},
      {"once", "other", "acct", "invalid persisted session data: session identity mismatch"},
      {"once", id(), "intruder", "invalid persisted session data: session account mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(read_result(path(), writer->spool_dir(), c.session, c.account, c.call, 0, std::nullopt)),
              c.message)
        << c.call;
  }
  // A FIFO in the transcript's place is refused, not waited on.
  const auto fifo = path().parent_path() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(message(read_result(fifo, writer->spool_dir(), id(), "acct", "once", 0, std::nullopt)),
            "invalid persisted session data: invalid session file");

  // The limit hides what was appended later, and a torn line anywhere fails the scan.
  uint64_t before = writer->saved_len().value();
  result("late", "x");
  EXPECT_EQ(message(page("late", 0, before)), "persisted result not found");
  append_raw("{\"ts\":");
  // The record of "once" is whole and comes first, but the scan goes on to the torn line and fails
  // there. With the earlier limit the same call succeeds.
  EXPECT_EQ(message(page("once", 0)), "invalid persisted session data: oversized or incomplete JSONL line");
  EXPECT_EQ(message(page("once", 0, before)), "ok");
}

TEST_F(ResultsTest, SpooledResultsAreReadFromTheSessionsOwnSpoolFile) {
  std::string big;
  // Numbered lines make the text differ from place to place, so a page read from the wrong offset
  // would not compare equal. The size lies between one and two pages, so two reads cover it.
  for (int i = 0; big.size() < 100000; ++i) big += "line " + std::to_string(i) + "\n";
  spooled("big", big);
  auto first = page("big", 0).value();
  EXPECT_EQ(first.content, big.substr(0, 65536));
  EXPECT_EQ(first.total_bytes, big.size());
  EXPECT_EQ(page("big", 65536)->content, big.substr(65536));

  // A pointer naming another call's file is refused.
  spool::SpoolWriter spool(writer->spool_dir(), id());
  // The pointer is genuine and its file exists. Only the name is wrong for the record that carries
  // it, so the refusal must come from comparing names.
  auto other = spool.maybe_spool("other", big).value();
  format::ToolResultItem forged;
  forged.call_id = "forged";
  forged.content = "x";
  forged.spool = other->pointer;
  ASSERT_TRUE(writer->append_tool_result(forged));
  EXPECT_EQ(message(page("forged", 0)), "invalid persisted session data: spool belongs to another session or call");

  // The session's spool directory must not lead elsewhere.
  fs::path real = writer->spool_dir() / id();
  fs::path moved = home() / "moved";
  // With the directory gone, resolving it fails and the system's error is passed on.
  fs::rename(real, moved);
  EXPECT_EQ(message(page("big", 0)), "No such file or directory (os error 2)");
  // The files can be reached again through the link, but the resolved path is now "moved" instead
  // of the expected directory.
  fs::create_directory_symlink(moved, real);
  EXPECT_EQ(message(page("big", 0)), "invalid persisted session data: spool session directory is redirected");
}

TEST_F(ResultsTest, SpoolFileChangedSinceWritingIsRefused) {
  std::string big(50000, 'z');
  spooled("big", big);
  fs::path file = writer->spool_dir() / id() / "big.txt";
  fs::resize_file(file, 20000);
  // Any error will do here; the test does not fix which check notices that 20000 of 50000 bytes
  // are left.
  EXPECT_NE(message(page("big", 0)), "ok");
}

}  // namespace
}  // namespace dovek_session_store::read::results
