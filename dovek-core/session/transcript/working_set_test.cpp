/*
 * Checks how receipts are shortened, stored, rendered and judged as failed. The excerpt tests use
 * lengths around the limits and compare the entire output, so the wording of the omission lines is
 * part of what they fix. The last test records five receipts in one WorkingSet and then replaces
 * them by installed evidence; its indexes into receipts follow the order of those calls.
 */
#include "dovek-core/session/transcript/working_set.h"

#include <gtest/gtest.h>

#include "formats/json_value.h"

namespace dovek_core::session::working_set {
namespace {

using dovek_formats::json::Value;
namespace sc = dovek_session_store::shell_command;

std::string chars(char c, size_t n) { return std::string(n, c); }

TEST(ReceiptExcerpt, Lengths) {
  EXPECT_EQ(receipt_excerpt(chars('a', 4096)), chars('a', 4096));
  // One character over the limit: 2,048 are kept at each end and only the b drops out.
  std::string single = chars('a', 2048) + "b" + chars('c', 2048);
  EXPECT_EQ(receipt_excerpt(single), chars('a', 2048) + "\n[receipt excerpt; middle omitted]\n" + chars('c', 2048));

  // 10,000 characters in all. The first line with its break takes 3,001, so the tail gets 4,096 -
  // 3,001 = 1,095, exactly the run of t.
  std::string text = chars('f', 3000) + "\n" + chars('m', 5904) + chars('t', 1095);
  EXPECT_EQ(receipt_excerpt(text),
            chars('f', 3000) + "\n" + "\n[receipt excerpt; middle omitted]\n" + chars('t', 1095));

  // The head of 5,001 characters is already past 4,096, so no tail follows and the excerpt exceeds
  // the limit.
  std::string long_first = chars('f', 5000) + "\n" + chars('r', 4999);
  EXPECT_EQ(receipt_excerpt(long_first), chars('f', 5000) + "\n" + "\n[receipt excerpt; middle omitted]\n");
}

TEST(ReceiptExcerpt, MultiByteCharactersCountOnce) {
  std::string e = "\xc3\xa9";
  std::string text;
  // 4,097 characters in 8,194 bytes. Cutting by bytes would keep 1,024 characters at each end
  // instead of 2,048.
  for (int i = 0; i < 4097; ++i) text += e;
  std::string out = receipt_excerpt(text);
  std::string half;
  for (int i = 0; i < 2048; ++i) half += e;
  EXPECT_EQ(out, half + "\n[receipt excerpt; middle omitted]\n" + half);
}

TEST(ReceiptExcerpt, OversizedRecoveryReferenceIsReplaced) {
  // The first line has 18 + 9,000 = 9,018 bytes, more than the 8,192 that a reference may take.
  std::string text = "Full tool result: " + chars('p', 9000) + "\nbody";
  EXPECT_EQ(
      receipt_excerpt(text),
      "[Full tool result recovery reference omitted: exceeds receipt limit; do not infer missing evidence.]\nbody");
}

TEST(WorkingSet, ReceiptsOfPlansAndShells) {
  WorkingSet ws;
  Value plan =
      dovek_formats::json::parse(R"({"plan":[{"step":"  a  ","status":"in_progress"}],"explanation":"why"})").value();
  ws.record_receipt(1, "update_plan", plan, "ok", /*is_error=*/false, /*shell=*/std::nullopt, {});
  EXPECT_EQ(ws.receipts[0].second.arguments, R"({"explanation":"why","plan":[{"status":"in_progress","step":"a"}]})");
  // The plan is a string here, so it does not convert and the arguments are kept as they came.
  Value bad = dovek_formats::json::parse(R"({"plan":"x"})").value();
  ws.record_receipt(2, "update_plan", bad, "ok", /*is_error=*/false, /*shell=*/std::nullopt, {});
  EXPECT_EQ(ws.receipts[1].second.arguments, R"({"plan":"x"})");
  // A failed update skips normalization, so the spaces around the step survive.
  ws.record_receipt(3, "update_plan", plan, "no", /*is_error=*/true, /*shell=*/std::nullopt, {});
  EXPECT_EQ(ws.receipts[2].second.arguments, plan.dump());

  sc::ShellCommand cmd{"make", sc::ShellCommandState{sc::ShellExited{2}}};
  ws.record_receipt(4, "shell", Value(), "out", /*is_error=*/false, cmd, {});
  ws.record_receipt(5, "other", Value(), "out", /*is_error=*/false, cmd, {"x\"y"});
  EXPECT_FALSE(ws.receipts[3].second.source_command);
  EXPECT_EQ(ws.receipts[4].second.source_command, "make");
  EXPECT_EQ(render_receipt(ws.receipts[4].second),
            "\nTool: other (command exited with code 2)\nCommand: make\nCommitted file changes: [\"x\\\"y\"]\n"
            "Arguments: null\nOutcome: out\n");
  // is_error is false on this receipt; the exit code 2 alone makes it failed.
  EXPECT_TRUE(receipt_failed(ws.receipts[4].second));

  CompactionToolReceipt plain{.name = "read_file",
                              .arguments = "{}",
                              .outcome = "text",
                              .is_error = true,
                              .shell_state = std::nullopt,
                              .source_command = std::nullopt,
                              .committed_changes = {}};
  EXPECT_EQ(render_receipt(plain), "\nTool: read_file (failed)\nArguments: {}\nOutcome: text\n");
  // is_error stays true from here on, which shows that the shell state decides the text.
  plain.shell_state = sc::ShellCommandState{sc::ShellRunning{42}};
  EXPECT_EQ(render_receipt(plain), "\nTool: read_file (process 42 running)\nArguments: {}\nOutcome: text\n");
  plain.shell_state = sc::ShellCommandState{sc::ShellExited{std::nullopt}};
  EXPECT_EQ(render_receipt(plain), "\nTool: read_file (command terminated by signal)\nArguments: {}\nOutcome: text\n");

  dovek_session_store::compaction::CompactionEvidence ev;
  ev.user_messages = {"kept"};
  ev.tool_receipts = {plain};
  // The five earlier receipts must be gone afterwards, not joined by the new one.
  ws.install(ev);
  ASSERT_EQ(ws.receipts.size(), 1u);
  EXPECT_EQ(ws.receipts[0].first, 0u);
  EXPECT_EQ(ws.user_messages, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace dovek_core::session::working_set
