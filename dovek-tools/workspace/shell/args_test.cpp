#include "dovek-tools/workspace/shell/args.h"

#include <gtest/gtest.h>

#include "dovek-tools/workspace/shell/output.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "dovek-tools/workspace/shell_process/output_buffer.h"
#include "formats/record_testing.h"

namespace dovek_tools::shell {
namespace {

using dovek_formats::record_testing::read_error;
using dovek_formats::record_testing::read_ok;
using dovek_session_store::shell_command::ShellCommand;
using dovek_session_store::shell_command::ShellCommandState;

TEST(ShellArgs, WaitWindows) {
  struct Case {
    std::string_view text;
    uint64_t want;
  } shell[] = {{R"({"command":"ls"})", 10000},
               {R"({"command":"ls","yield_time_ms":100})", 250},
               {R"({"command":"ls","yield_time_ms":45000})", 30000},
               {R"({"command":"ls","yield_time_ms":null})", 10000}},
    wait[] = {{R"({"process_id":1,"yield_time_ms":0})", 30000},
              {R"({"process_id":1,"yield_time_ms":29999})", 30000},
              {R"({"process_id":1})", 30000},
              {R"({"process_id":1,"yield_time_ms":45000})", 45000},
              {R"({"process_id":1,"yield_time_ms":10000000})", 300000}},
    stdin_[] = {{R"({"session_id":1,"chars":"ls"})", 250},
                {R"({"session_id":1,"chars":"ls","yield_time_ms":100})", 250},
                {R"({"session_id":1,"chars":"ls","yield_time_ms":60000})", 30000},
                {R"({"session_id":1,"yield_time_ms":60000})", 60000},
                {R"({"session_id":1,"chars":"","yield_time_ms":400000})", 300000}};
  for (const auto& c : shell) EXPECT_EQ(shell_wait_window_ms(read_ok<ShellArgs>(c.text)), c.want) << c.text;
  for (const auto& c : wait) EXPECT_EQ(shell_wait_window_ms(read_ok<ShellWaitArgs>(c.text)), c.want) << c.text;
  for (const auto& c : stdin_) EXPECT_EQ(shell_wait_window_ms(read_ok<WriteStdinArgs>(c.text)), c.want) << c.text;
}

TEST(ShellArgs, Reading) {
  EXPECT_EQ(read_ok<ShellStopArgs>(R"({"process_id":7,"reason":"done"})").process_id, 7u);
  EXPECT_EQ(read_ok<ShellArgs>(R"({"command":"ls","cwd":null})").cwd, std::nullopt);
  EXPECT_EQ(read_ok<WriteStdinArgs>(R"({"session_id":0})"), (WriteStdinArgs{0, "", std::nullopt}));
  // The array form may stop after any value: what is left out is absent.
  EXPECT_EQ(read_ok<ShellArgs>(R"(["ls"])"), (ShellArgs{.command = "ls",
                                                        .cwd = std::nullopt,
                                                        .timeout_secs = std::nullopt,
                                                        .writable_stdin = false,
                                                        .yield_time_ms = std::nullopt}));
  EXPECT_EQ(read_ok<ShellWaitArgs>("[4]").process_id, 4u);
  struct Case {
    std::string error, want;
  } cases[] = {
      {read_error<ShellStopArgs>(R"({"process_id":1,"process_id":2})"),
       "duplicate field `process_id` at line 1 column 28"},
      {read_error<ShellWaitArgs>(R"({"yield_time_ms":1})"), "missing field `process_id` at line 1 column 19"},
      {read_error<ShellArgs>(R"({"command":"ls","writable_stdin":null})"),
       "invalid type: null, expected a boolean at line 1 column 37"},
      {read_error<ShellArgs>(R"({"command":"ls","timeout_secs":-1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {read_error<ShellArgs>(R"({"command":"ls","timeout_secs":"5"})"),
       "invalid type: string \"5\", expected u64 at line 1 column 34"},
      {read_error<WriteStdinArgs>(R"({"session_id":1,"chars":null})"),
       "invalid type: null, expected a string at line 1 column 28"},
      {read_error<ShellArgs>(R"({"command":"ls"}])"), "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want);
}

TEST(ShellToolOutput, WritesSortedAndReadsBack) {
  struct Case {
    ShellToolOutput output;
    std::string_view json;
  } cases[] = {
      {{std::nullopt, "hi\n", 0}, R"({"content":"hi\n","shell_command":null,"ui_hidden_suffix_lines":0})"},
      {{ShellCommand{"make", {ShellCommandState::Exited{std::nullopt}}}, "x", 0},
       R"({"content":"x","shell_command":{"command":"make","state":{"exited":{"code":null}}},"ui_hidden_suffix_lines":0})"},
      {{ShellCommand{"sleep 9", {ShellCommandState::Running{3}}}, "y", 2},
       R"({"content":"y","shell_command":{"command":"sleep 9","state":{"running":{"process_id":3}}},"ui_hidden_suffix_lines":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_result_json(c.output), c.json);
    auto back = read_shell_tool_output(c.json);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.output);
  }
}

TEST(ShellToolOutput, ReadingRules) {
  auto err = [](std::string_view text) {
    auto r = read_shell_tool_output(text);
    return r ? std::string() : r.error().to_string();
  };
  EXPECT_EQ(err(R"({"content":"a","ui_hidden_suffix_lines":1,"extra":1})"), "");
  EXPECT_EQ(err(R"({"content":"a","ui_hidden_suffix_lines":1,"shell_command":{"command":"c","state":{"exited":{}}}})"),
            "");
  EXPECT_EQ(err(R"([null,"a",1])"), "");
  EXPECT_EQ(err(R"({"content":"a","ui_hidden_suffix_lines":1,"shell_command":["c",{"running":[4]}]})"), "");
  EXPECT_EQ(err(R"({"content":"a","ui_hidden_suffix_lines":256})"),
            "invalid value: integer `256`, expected u8 at line 1 column 43");
  EXPECT_EQ(err(R"({"ui_hidden_suffix_lines":1})"), "missing field `content` at line 1 column 28");
  EXPECT_EQ(err(R"({"content":"a","content":"b","ui_hidden_suffix_lines":1})"),
            "duplicate field `content` at line 1 column 24");
  EXPECT_EQ(err(R"({"content":"a","ui_hidden_suffix_lines":1,"shell_command":{"command":"c","state":"running"}})"),
            "invalid type: unit variant, expected struct variant at line 1 column 90");
  EXPECT_EQ(err(R"({"content":"a","ui_hidden_suffix_lines":1,"shell_command":{"command":"c","state":{"paused":{}}}})"),
            "unknown variant `paused`, expected `running` or `exited` at line 1 column 90");
}

using shell_process::OutputBuffer;

TEST(OutputBuffer, KeepsHeadTailAndOrder) {
  std::string full_head;
  for (int i = 0; i < 8; ++i) full_head += std::string(4095, 'a') + "\n";
  auto with_full_head = [] {
    OutputBuffer b;
    for (int i = 0; i < 8; ++i) b.push_line(std::string(4095, 'a'));
    return b;
  };
  // Exactly 32768 bytes with their newlines stay in the head, unchanged.
  EXPECT_EQ(with_full_head().finalize(), full_head);
  {
    OutputBuffer b = with_full_head();
    b.push_line(std::string(16384, 'b'));
    EXPECT_EQ(std::move(b).finalize(), full_head + "\n[truncated 16385 bytes]\n");
  }
  {
    OutputBuffer b = with_full_head();
    b.push_line(std::string(16383, 'b'));
    EXPECT_EQ(std::move(b).finalize(), full_head + std::string(16383, 'b') + "\n");
  }
  {
    // Every line is measured against the head: a short one still joins it after a longer one
    // went to the tail.
    OutputBuffer b;
    b.push_line(std::string(32760, 'a'));
    b.push_line("too long for the head");
    b.push_line("x");
    EXPECT_EQ(std::move(b).finalize(), std::string(32760, 'a') + "\nx\ntoo long for the head\n");
  }
  {
    OutputBuffer b;
    b.push_line(std::string(40000, 'z'));
    b.push_line("last");
    EXPECT_EQ(std::move(b).finalize(), "last\n\n[truncated 40001 bytes]\n");
  }
  {
    // The head fills to its last byte from lines on both sides of a tail line; the lines that
    // do not fit keep their order in the tail.
    OutputBuffer b;
    b.push_line(std::string(32764, 'a'));
    b.push_line("tail one");
    b.push_line("hh");
    b.push_line("y");
    b.push_line("tail two");
    EXPECT_EQ(std::move(b).finalize(), std::string(32764, 'a') + "\nhh\ntail one\ny\ntail two\n");
  }
  EXPECT_EQ(OutputBuffer().finalize(), "");
}

TEST(ShellProcessManager, IdsPerManager) {
  auto a = shell_process::ShellProcessManager::for_session("s1");
  auto b = shell_process::ShellProcessManager::for_session("s1");
  EXPECT_EQ(a->take_process_id(), 1u);
  EXPECT_EQ(a->take_process_id(), 2u);
  EXPECT_EQ(b->take_process_id(), 1u);
  EXPECT_EQ(a->session_id(), "s1");
  EXPECT_EQ(a->size(), 0u);
}

}  // namespace
}  // namespace dovek_tools::shell
