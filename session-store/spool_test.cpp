/*
 * Exercises spooling against a temporary directory: size thresholds, character boundaries, file
 * modes, refused names and pointers, and cleanup. The fixture writes through a fixed session,
 * "sess-1", and tests then read the files directly or pass the returned pointer back to the
 * functions under test. Pointer tests change one thing at a time and compare the exact message,
 * which shows which check refused it. Cleanup tests capture the log, since those functions return
 * nothing.
 */
#include "session-store/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "log/log.h"
#include "session-store/log_testing.h"
#include "testing/temp_home.h"

namespace dovek_session_store::spool {
namespace {

using dovek_testing::read_file;

class SpoolTest : public ::testing::Test {
 protected:
  SpoolTest() : root_(dir_.path() / "tool_outputs") {}
  [[nodiscard]] std::expected<std::optional<SpooledResult>, format::StorageError> spool(std::string_view call,
                                                                                        std::string_view content) {
    // The writer holds a reference to the root and a view of the id. Both outlive this temporary,
    // and the result owns its strings.
    return SpoolWriter(root_, "sess-1").maybe_spool(call, content);
  }
  std::string file_text(std::string_view call) { return read_file(root_ / "sess-1" / (std::string(call) + ".txt")); }

  // dir_ must be declared before root_, because members are initialized in this order and root_ is
  // built from dir_'s path.
  dovek_testing::TempDir dir_;
  std::filesystem::path root_;
};

TEST_F(SpoolTest, Thresholds) {
  struct Case {
    size_t len;
    bool spooled;
    uint64_t head, tail;
  };
  // Each limit is tested at its last value and one byte beyond: 8192 stays inline and 8193 is
  // spooled, 12288 is repeated whole and 12289 is cut.
  const Case cases[] = {{8192, false, 0, 0}, {8193, true, 8193, 0}, {12288, true, 12288, 0}, {12289, true, 8192, 4096}};
  for (const auto& c : cases) {
    std::string content(c.len, 'a');
    auto r = spool("call", content);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->has_value(), c.spooled) << c.len;
    if (!c.spooled) continue;
    // The first star unwraps the expected, the second the optional, which is known to be set after
    // the check above.
    const auto& out = **r;
    EXPECT_EQ(out.pointer.head_bytes, c.head) << c.len;
    EXPECT_EQ(out.pointer.tail_bytes, c.tail) << c.len;
    EXPECT_EQ(out.pointer.total_bytes, c.len);
    EXPECT_EQ(out.pointer.path, std::filesystem::path("sess-1/call.txt"));
    EXPECT_EQ(file_text("call"), content);
    std::string full = (root_ / "sess-1" / "call.txt").native();
    std::string note = "Full tool result: \"" + full + "\"\n";
    if (c.tail == 0) {
      EXPECT_EQ(out.inline_text, note + content);
    } else {
      // Head and tail cover 12288 of the 12289 bytes, so one byte is left out of the inline text
      // while the file has them all.
      EXPECT_EQ(out.inline_text, note + std::string(8192, 'a') + "\n[spool: 12289 bytes total \u2014 full body at " +
                                     full + "]\n" + std::string(4096, 'a'));
    }
  }
  // The mode bits show that the file is open to its owner only, and so is the session folder.
  struct stat st;
  ASSERT_EQ(::stat((root_ / "sess-1" / "call.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "sess-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A spool root that is a link to a directory elsewhere (a store moved to another disk) is spooled
// into, and the file reads back through it.
TEST_F(SpoolTest, ASpoolRootReachedThroughALinkIsWrittenThrough) {
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", root_);
  // 9000 bytes lie above the inline limit, so a file is written.
  auto r = spool("call", std::string(9000, 'x'));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(read_file(dir_.path() / "elsewhere" / "sess-1" / "call.txt"), std::string(9000, 'x'));
  // The location check compares canonical paths on both sides, so a linked root does not count as
  // an escape.
  EXPECT_TRUE(open_spool_file((*r)->pointer, root_, "sess-1"));
}

// The head cut at 8192 falls inside the two-byte character and moves back to 8191. The three-byte
// character fills 15903 to 15905, so the tail cut at 15904 moves on to 15906, which leaves 20000 -
// 15906 = 4094 bytes.
TEST_F(SpoolTest, CharactersAcrossTheCutsAreLeftOut) {
  std::string content(8191, 'h');
  content += "\u00e9";  // bytes 8191 and 8192
  content += std::string(20000 - content.size(), 'm');
  content.replace(20000 - 4097, 3, "\u20ac");  // spans the tail start at 20000 - 4096
  auto r = spool("c", content).value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pointer.head_bytes, 8191u);
  EXPECT_EQ(r->pointer.tail_bytes, 4094u);
}

TEST_F(SpoolTest, BadNamesAreRefused) {
  for (std::string call : {"a.b", "a/b", "a b"}) {
    // The content has to exceed the inline limit, or the call would return before the id is
    // validated.
    auto r = spool(call, std::string(9000, 'x'));
    ASSERT_FALSE(r) << call;
    EXPECT_TRUE(r.error().message().starts_with("call_id contains disallowed character")) << r.error().message();
  }
  auto r = SpoolWriter(root_, "").maybe_spool("c", std::string(9000, 'x'));
  EXPECT_EQ(r.error().message(), "session_uuid must not be empty");
}

TEST_F(SpoolTest, SpoolingAgainReplacesTheFile) {
  ASSERT_TRUE(spool("c", std::string(9000, 'x')));
  // Both the length and the letter differ from the first write, so leftovers of the old content
  // would show.
  ASSERT_TRUE(spool("c", std::string(9001, 'y')));
  EXPECT_EQ(file_text("c"), std::string(9001, 'y'));
}

TEST_F(SpoolTest, PointerChecks) {
  auto pointer = spool("c", std::string(9000, 'x')).value()->pointer;
  ASSERT_TRUE(open_spool_file(pointer, root_, "sess-1"));

  struct Case {
    std::string path;
    std::string session;
    std::string message;
  };
  std::filesystem::create_directories(root_ / "sess-2");
  // This file exists and has the recorded size, so only the session check can refuse the pointer
  // to it.
  std::ofstream(root_ / "sess-2" / "c.txt") << std::string(9000, 'x');
  const Case cases[] = {
      {"/etc/passwd", "sess-1", "spool pointer path must be relative"},
      {"../x/c.txt", "sess-1", "spool pointer path component not allowed: ParentDir"},
      {"./sess-1/c.txt", "sess-1", "spool pointer path component not allowed: CurDir"},
      {"sess-1/../sess-1/c.txt", "sess-1", "spool pointer path component not allowed: ParentDir"},
      {"sess-2/c.txt", "sess-1", "spool pointer is outside the session's spool directory"},
      {"sess-1/inner/c.txt", "sess-1", "spool pointer is outside the session's spool directory"},
  };
  for (const auto& c : cases) {
    format::SpoolPointer p = pointer;
    p.path = c.path;
    auto r = open_spool_file(p, root_, c.session);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
    // The kind shows that the pointer itself was refused, not that a file was missing.
    EXPECT_EQ(r.error().kind(), dovek_fs::io::ErrorKind::InvalidInput);
  }

  format::SpoolPointer wrong_size = pointer;
  // One byte less than the real size is enough for a refusal.
  wrong_size.total_bytes = 8999;
  EXPECT_EQ(open_spool_file(wrong_size, root_, "sess-1").error().message(),
            "spool file is not regular or does not match its recorded size");

  // A session folder that links elsewhere is not the session's own.
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  // Size, file name and session id all fit here, so the refusal comes from resolving the linked
  // folder alone.
  std::ofstream(dir_.path() / "elsewhere" / "c.txt") << std::string(9000, 'x');
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", root_ / "sess-3");
  format::SpoolPointer escaped = pointer;
  escaped.path = "sess-3/c.txt";
  EXPECT_EQ(open_spool_file(escaped, root_, "sess-3").error().message(),
            "spool pointer parent escapes tool outputs root");

  std::filesystem::remove(root_ / "sess-1" / "c.txt");
  // The parent is still the real "sess-1" folder, so the location checks pass. The target is a
  // regular file of the right size, and the open fails only because the entry is a link.
  std::filesystem::create_symlink(root_ / "sess-2" / "c.txt", root_ / "sess-1" / "c.txt");
  EXPECT_EQ(open_spool_file(pointer, root_, "sess-1").error().message(), "spool pointer does not name a regular file");
}

TEST_F(SpoolTest, CleanupRemovesOnlyTheSessionsOwnFiles) {
  auto pointer = spool("c", std::string(9000, 'x')).value()->pointer;
  dovek_log::Capture log;
  cleanup_spool_pointer(root_, "sess-1", pointer);
  EXPECT_FALSE(std::filesystem::exists(root_ / "sess-1" / "c.txt"));
  // The session folder still exists, so the pointer passes its checks and the removal itself finds
  // nothing.
  cleanup_spool_pointer(root_, "sess-1", pointer);  // already gone: silent
  EXPECT_TRUE(log_testing::with_message(log, "spool cleanup: failed to remove file").empty());

  std::filesystem::create_directories(root_ / "sess-2");
  std::ofstream(root_ / "sess-2" / "keep.txt") << "k";
  format::SpoolPointer foreign{"sess-2/keep.txt", 1, 0, 1};
  cleanup_spool_pointer(root_, "sess-1", foreign);
  EXPECT_TRUE(std::filesystem::exists(root_ / "sess-2" / "keep.txt"));
  // Exactly one warning is expected: the two earlier cleanups were accepted, and only the foreign
  // pointer is rejected.
  EXPECT_EQ(log_testing::with_message(log, "spool cleanup: rejected pointer path").size(), 1u);

  remove_spool_dir(root_, "sess-2");
  EXPECT_FALSE(std::filesystem::exists(root_ / "sess-2"));
  // A second removal meets a missing directory, which must not be logged as a failure.
  remove_spool_dir(root_, "sess-2");
  EXPECT_TRUE(log_testing::with_message(log, "retention: failed to remove spool dir").empty());
}

}  // namespace
}  // namespace dovek_session_store::spool
