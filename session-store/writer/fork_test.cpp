/*
 * Forks sessions, two of them holding spooled tool output and a compaction, and reads the
 * transcripts back to compare them record by record. The source is filled through its own writer,
 * so spool files and image snapshots exist on disk before the records that refer to them are
 * appended. The checks are that references in the copy lead to files the copy owns, that texts
 * quoting old spool paths quote the new ones, and that a refused save is reported as the fork's
 * own error.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "formats/uuid.h"
#include "fs/path.h"
#include "session-store/image.h"
#include "session-store/overlay.h"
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
using ForkTest = fork_testing::ForkTest;

TEST_F(ForkTest, CopiesRecordsAndGivesTheCopyItsOwnAssets) {
  // Binding has to come before the first append: bind_account refuses once the header is no longer
  // pending.
  ASSERT_TRUE(source->bind_account("acct"));
  auto png = image::snapshot_image(source->path(), dovek_testing::png_image(4, 4), "image/png", /*detail=*/std::nullopt)
                 .value();
  source->begin_turn("t1", 7);
  ASSERT_TRUE(source->append_user_with_contexts("see", {png}, {}, {}, {}));
  ASSERT_TRUE(source->append_usage(format::SessionUsage{}));
  goal::SessionGoal g;
  g.goal_id = "g";
  ASSERT_TRUE(source->append_goal_set(g));
  std::string big(20000, 'x');
  auto spooled = spool::SpoolWriter(source->spool_dir(), source->session_id()).maybe_spool("call1", big).value();
  format::ToolResultItem result;
  result.call_id = "call1";
  result.content = spooled->inline_text;
  result.spool = spooled->pointer;
  ASSERT_TRUE(source->append_tool_result(result));
  std::string old_path = spooled->pointer.path.string();
  // The summary quotes the old path as plain text, so the fork must rewrite it there as well as in
  // the pointer.
  ASSERT_TRUE(source->append_compaction(/*automatic=*/false, "see " + old_path, "handoff", 1, 1,
                                        /*prompt_tokens_before=*/std::nullopt, /*prompt_tokens_after=*/std::nullopt,
                                        {}));
  ASSERT_TRUE(source->append_turn_complete());

  auto copy = fork().value();
  EXPECT_NE(copy.session_id(), source->session_id());
  auto lines = lines_of(copy.path());
  // The source has seven lines: header, user, usage, goal, tool result, compaction, turn end.
  // Without usage and goal five remain, in the same order.
  ASSERT_EQ(lines.size(), 5u);
  const auto& meta = lines[0].item.get<ItemKind::Meta>();
  EXPECT_EQ(meta.id, copy.session_id());
  EXPECT_EQ(meta.forked_from, source->session_id());
  EXPECT_EQ(meta.model_provider, "prov");
  EXPECT_EQ(meta.model, "model-a");
  EXPECT_EQ(meta.cwd, "/dst");
  EXPECT_EQ(meta.owner_account_id, "acct");
  EXPECT_FALSE(lines[0].turn_id);

  // Records keep their envelope; usage and goals stay behind.
  auto old_lines = lines_of(source->path());
  EXPECT_EQ(lines[1], old_lines[1]);
  EXPECT_EQ(lines[1].turn_id, "t1");
  EXPECT_EQ(lines[2].item.kind(), ItemKind::ToolResult);
  EXPECT_EQ(lines[3].item.kind(), ItemKind::Compaction);
  EXPECT_EQ(lines[4].item.kind(), ItemKind::TurnComplete);

  // The spooled output lives in a fresh file of the new session, and the texts that named the
  // old file name the new one.
  const auto& copied = lines[2].item.get<ItemKind::ToolResult>();
  ASSERT_TRUE(copied.spool);
  auto parts = dovek_fs::path::components(copied.spool->path);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], copy.session_id());
  // A canonical UUID has 36 characters, so the cut leaves off whatever follows it in the file
  // name, such as an extension.
  EXPECT_TRUE(dovek_formats::is_canonical_uuid(parts[1].substr(0, 36)));
  EXPECT_EQ(copied.content.find(old_path), std::string::npos);
  EXPECT_NE(copied.content.find(copied.spool->path.string()), std::string::npos);
  EXPECT_EQ(lines[3].item.get<ItemKind::Compaction>().summary, "see " + copied.spool->path.string());
  auto fd = spool::open_spool_file(*copied.spool, copy.spool_dir(), copy.session_id());
  ASSERT_TRUE(fd);
  EXPECT_EQ(dovek_fs::file::read_at_most(*fd, 1 << 20).value(), big);

  // The image is readable through the new transcript under the unchanged reference.
  EXPECT_EQ(lines[1].item.get<ItemKind::User>().images[0], png);
  EXPECT_TRUE(image::read_image(copy.path(), png, 1 << 20));

  // The copy continues on its own.
  ASSERT_TRUE(copy.append_turn_complete());
  // One append takes the copy from five lines to six while the source stays at seven, so the two
  // writers share no transcript.
  EXPECT_EQ(lines_of(copy.path()).size(), 6u);
  EXPECT_EQ(lines_of(source->path()).size(), 7u) << "the source is untouched";
}

// Every spooled path the texts of a compaction name is renamed, each wherever it stands; a path
// of the old session that no copied result had stays as it was.
TEST_F(ForkTest, CompactionTextsNameTheCopiedSpoolFiles) {
  source->begin_turn("t1", 1);
  ASSERT_TRUE(source->append_user_with_contexts("go", {}, {}, {}, {}));
  const std::string big(20000, 'x');
  std::vector<std::string> old_paths;
  // The ids differ in length, and so do the old paths; the new names begin with a 36-character
  // UUID, so each replacement moves the text behind it.
  for (std::string call : {"c1", "c22", "c3"}) {
    auto spooled = spool::SpoolWriter(source->spool_dir(), source->session_id()).maybe_spool(call, big).value();
    format::ToolResultItem result;
    result.call_id = call;
    result.content = spooled->inline_text;
    result.spool = spooled->pointer;
    ASSERT_TRUE(source->append_tool_result(result));
    old_paths.push_back(spooled->pointer.path.string());
  }
  compaction::CompactionEvidence evidence;
  // Same directory as the real spool paths, but no tool result was saved for c4, so the fork has
  // no new name to offer.
  const std::string unknown = source->session_id() + "/c4.txt";
  // One message names the third path twice, and the receipt's outcome joins two paths with a
  // comma: replacing just the first match in a text would leave an old path behind.
  evidence.user_messages = {"read " + old_paths[2] + " and " + old_paths[2], unknown};
  evidence.tool_receipts.push_back({.name = "read_file",
                                    .arguments = old_paths[1],
                                    .outcome = old_paths[0] + "," + old_paths[2],
                                    .is_error = false,
                                    .shell_state = std::nullopt,
                                    .source_command = std::nullopt,
                                    .committed_changes = {old_paths[0]}});
  ASSERT_TRUE(source->append_compaction(/*automatic=*/false, "summary of " + old_paths[1], "handoff", 1, 1,
                                        /*prompt_tokens_before=*/std::nullopt, /*prompt_tokens_after=*/std::nullopt,
                                        evidence));

  auto copy = fork();
  ASSERT_TRUE(copy) << copy.error().message();
  auto lines = lines_of(copy->path());
  ASSERT_EQ(lines.size(), 6u);
  std::vector<std::string> new_paths;
  for (size_t i = 2; i < 5; ++i) new_paths.push_back(lines[i].item.get<ItemKind::ToolResult>().spool->path.string());
  const auto& c = lines[5].item.get<ItemKind::Compaction>();
  EXPECT_EQ(c.summary, "summary of " + new_paths[1]);
  EXPECT_EQ(c.handoff, "handoff");
  EXPECT_EQ(c.evidence.user_messages,
            (std::vector<std::string>{"read " + new_paths[2] + " and " + new_paths[2], unknown}));
  ASSERT_EQ(c.evidence.tool_receipts.size(), 1u);
  const auto& receipt = c.evidence.tool_receipts[0];
  EXPECT_EQ(receipt.arguments, new_paths[1]);
  EXPECT_EQ(receipt.outcome, new_paths[0] + "," + new_paths[2]);
  EXPECT_EQ(receipt.committed_changes, std::vector<std::string>{new_paths[0]});
}

// A sessions folder reached through a link is there for the fork, which only fails at its final
// owner-only save, and says so.
TEST_F(ForkTest, ASaveRefusedInALinkedSessionsFolderIsTheForksOwnFailure) {
  fs::remove_all(state_root());
  fs::create_directories(state_root());
  fs::create_directories(home() / "elsewhere");
  fs::create_directory_symlink(home() / "elsewhere", state_root() / "sessions");
  // SetUp made its writer before the state root was replaced; this one is created with the link
  // already in place.
  source.emplace(SessionWriter::create_for_model_target(paths(), "prov", "model-a", "/src").value());
  turn("t1", "done");
  auto forked = fork();
  ASSERT_FALSE(forked);
  EXPECT_TRUE(forked.error().message().starts_with("Could not finish saving fork ")) << forked.error().message();
  // The message wraps its cause: a prefix for the fork, then the refusal with the path of the link
  // itself, not of its target.
  EXPECT_TRUE(forked.error().message().ends_with(": private directory path is not a directory: " +
                                                 (state_root() / "sessions").native()))
      << forked.error().message();
}

}  // namespace
}  // namespace dovek_session_store::writer
