/*
 * Forks a saved session up to a named turn, and tries forks that must fail, checking the error
 * text and the directories left behind. The first test builds a source from completed and
 * unfinished turns and tries boundaries against it. The second damages one source step by step and
 * compares a listing of the stores taken beforehand with one taken after the damaged forks fail,
 * so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "session-store/image.h"
#include "session-store/spool.h"
#include "session-store/writer.h"
#include "session-store/writer/fork_testing.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_session_store::writer {
namespace {

namespace fs = std::filesystem;
using fork_testing::lines_of;
using format::ItemKind;
using ForkBoundaryTest = fork_testing::ForkTest;

TEST_F(ForkBoundaryTest, BoundaryMustNameACompletedTurn) {
  EXPECT_EQ(fork("t1").error().message(), "Branch boundary must name a completed saved turn") << "nothing saved yet";
  auto empty = fork().value();
  // With no boundary, even a source with nothing saved can be forked; the copy then holds the
  // header line alone.
  EXPECT_EQ(lines_of(empty.path()).size(), 1u);

  turn("t1", "done");
  ASSERT_TRUE(source->append_external_permission("ask"));  // no turn id: copied until the next turn
  turn("t2", "partial", true);
  turn("t3", "done");

  auto at_t1 = fork("t1").value();
  auto lines = lines_of(at_t1.path());
  // Header, question, answer and the permission record appended before t2 began make four; nothing
  // of t2 or t3 is copied.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].item.kind(), ItemKind::Assistant);
  EXPECT_EQ(lines[3].item.kind(), ItemKind::External);
  EXPECT_EQ(fork("t3").value().session_id().size(), 36u);

  for (std::string_view b : {"t2", "t9"}) {
    EXPECT_EQ(fork(b).error().message(), "Branch boundary must name a completed saved turn") << b;
  }
}

TEST_F(ForkBoundaryTest, FailuresLeaveNoAssetsOfTheNewSession) {
  turn("t1", "done");
  std::string big(20000, 'y');
  auto spooled = spool::SpoolWriter(source->spool_dir(), source->session_id()).maybe_spool("c2", big).value();
  auto png = image::snapshot_image(source->path(), dovek_testing::png_image(2, 2), "image/png", /*detail=*/std::nullopt)
                 .value();
  ASSERT_TRUE(source->append_user_with_contexts("img", {png}, {}, {}, {}));
  format::ToolResultItem result;
  result.call_id = "c2";
  result.content = spooled->inline_text;
  result.spool = spooled->pointer;
  ASSERT_TRUE(source->append_tool_result(result));
  auto before = stores();

  // Cutting the file from 20000 to 100 bytes leaves the saved pointer describing output that is no
  // longer all there.
  fs::resize_file(source->spool_dir() / source->session_id() / "c2.txt", 100);
  EXPECT_FALSE(fork());
  EXPECT_EQ(stores(), before) << "the copied image and spool directory are removed again";

  // A blank line is an error here, not skipped as the reader does.
  fs::resize_file(source->spool_dir() / source->session_id() / "c2.txt", big.size());
  // The file has its 20000 bytes again, the last 19900 of them zeros, so the error now comes from
  // the blank line.
  std::ofstream(source->path(), std::ios::app) << "\n";
  EXPECT_EQ(fork().error().message(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(stores(), before);

  // A pointer into another session's spool directory.
  format::ToolResultItem foreign = result;
  foreign.spool->path = fs::path("other-session") / "c2.txt";
  auto other = SessionWriter::create_for_model_target(paths(), "p", "m", "/src").value();
  ASSERT_TRUE(other.append_tool_result(foreign));
  EXPECT_EQ(SessionWriter::fork(other, paths(), "/dst", std::nullopt).error().message(),
            "spool pointer belongs to another session");
}

}  // namespace
}  // namespace dovek_session_store::writer
