/*
 * Checks the write-once rule and the texts made from run records, on real files in a temporary
 * directory. The fixture runs each coroutine to its end on a small runtime and leaves the last
 * save's directory in root, so assertions can read back what was stored. Messages are compared in
 * full or by their ending, which fixes the blank lines as well as the words.
 */
#include "dovek-runtime/cloud_tasks/megaplan/artifacts.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "formats/base64.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_runtime::cloud_tasks::megaplan::result {
namespace {

using dovek_agents_client::wire::RunRecord;
using dovek_agents_client::wire::SourceResult;
using Kind = RunOutcome::Kind;

class ArtifactsTest : public ::testing::Test {
 protected:
  // Each save in a directory of its own, all named run-1.
  RunOutcome save(RunRecord record, RunOutcome outcome) {
    // Sharing one directory would make a second save meet the first one's manifest.json and fail
    // unless the bytes were equal.
    root = tmp.path() / std::to_string(++saves);
    return dovek_testing::block_on_value(
        rt.executor(), save_artifacts(root, "run-1", std::move(record), std::move(outcome), rt.blocking_executor()));
  }
  int saves = 0;
  std::filesystem::path root;
  // Takes raw bytes and encodes them, so a test states the decoded size that the limit is applied
  // to.
  SourceResult patch(std::string bytes) {
    return {.name = "app", .base_commit = "c", .base_tree = "t", .patch_base64 = dovek_formats::base64::encode(bytes)};
  }
  dovek_async::Runtime rt{1, 1};
  dovek_testing::TempDir tmp;
};

TEST_F(ArtifactsTest, AFileIsWrittenOnceAndOnlySameBytesCountAsWrittenAgain) {
  auto write = [&](std::string bytes) {
    return dovek_testing::block_on_value(
        rt.executor(), write_artifact(tmp.path() / "0.patch", std::move(bytes), rt.blocking_executor()));
  };
  EXPECT_TRUE(write("one"));
  EXPECT_TRUE(write("one"));
  EXPECT_EQ(write("two").error(), "Existing artifact differs from cloud result");
  EXPECT_EQ(dovek_testing::read_file(tmp.path() / "0.patch"), "one");
  // No temporary file stays behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ArtifactsTest, PatchesWithinTheLimitAndTheTextsOfUnfinishedRuns) {
  const std::string head =
      "Code artifacts are saved locally; no checkout changes were applied. Check each base tree against the local "
      "repository before applying its patch.\n";
  // Exactly at the limit of 2097152 bytes, and with a TimedOut outcome to show that the succeeded
  // record makes the result Ready.
  auto full = save({.status = "succeeded", .source_results = {patch(std::string(2 * 1024 * 1024, 'x'))}},
                   RunOutcome::of(Kind::TimedOut));
  EXPECT_EQ(full.kind, Kind::Ready);
  // The artifact list ends in a newline and two more follow, hence three before the fixed report.
  EXPECT_TRUE(full.message.ends_with(" (base commit c, base tree t)\n\n\nCloud task completed.")) << full.message;
  EXPECT_EQ(std::filesystem::file_size(root / "run-1" / "0.patch"), 2u * 1024 * 1024);
  EXPECT_EQ(dovek_testing::read_file(root / "run-1" / "manifest.json"),
            "[\n  {\n    \"name\": \"app\",\n    \"base_commit\": \"c\",\n    \"base_tree\": \"t\",\n    \"patch\": "
            "\"0.patch\"\n  }\n]");

  // One byte more is refused, and the run's own text is not part of the failure.
  auto over = save({.status = "succeeded", .source_results = {patch(std::string(2 * 1024 * 1024 + 1, 'x'))}},
                   RunOutcome::of(Kind::Ready, "done"));
  EXPECT_EQ(over,
            RunOutcome::of(Kind::RemoteFailed, "Could not save cloud result for run-1: Patch exceeds size limit"));
  SourceResult bad{.name = "app", .base_commit = "c", .base_tree = "t", .patch_base64 = "@@"};
  EXPECT_EQ(save({.status = "succeeded", .source_results = {bad}}, RunOutcome::of(Kind::Ready, "done")).message,
            "Could not save cloud result for run-1: Invalid patch encoding");

  // The record's error takes the place of its status, and the Ready outcome's text survives as the
  // report.
  EXPECT_EQ(save({.status = "failed", .error = "boom"}, RunOutcome::of(Kind::Ready, "final words")),
            RunOutcome::of(Kind::RemoteFailed, "Cloud task run-1: boom. Sandbox: None\n\n" + head + "\n\nfinal words"));
  // No error here, so the status is the detail; the quote in the sandbox id comes out escaped.
  EXPECT_EQ(save({.status = "cancelled", .sandbox_id = "sb\"1"}, RunOutcome::of(Kind::Cancelled)).message,
            "Cloud task run-1: cancelled. Sandbox: Some(\"sb\\\"1\")\n\n" + head + "\n\nCloud task completed.");
  // A record without results still leaves its directory and an empty manifest.
  EXPECT_EQ(dovek_testing::read_file(root / "run-1" / "manifest.json"), "[]");
}

}  // namespace
}  // namespace dovek_runtime::cloud_tasks::megaplan::result
