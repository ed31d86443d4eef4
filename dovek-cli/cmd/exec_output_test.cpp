/*
 * Checks the collected answer text, the exact bytes of the JSON line and the errors of writing it.
 * The sink tests emit events and compare the owner's buffer; the write tests use a memory stream
 * for success, and a full device and a readerless pipe for failure.
 */
#include "dovek-cli/cmd/exec_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::cmd::exec_output {
namespace {

namespace te = dovek_core::session::turn_events;

TEST(TextSink, KeepsOnlyAnswerText) {
  std::string text;
  TextSink sink(text);
  te::TurnSink& as_sink = sink;
  // TextSink does not override this, so the answer comes from the base class.
  EXPECT_FALSE(as_sink.live_tool_events());
  as_sink.emit(te::AssistantText{"Hel"});
  as_sink.emit(te::ReasoningText{"thinking"});
  as_sink.emit(te::AssistantText{""});
  // The chunk carries a text field as well, which shows that events are chosen by type and not by
  // having text.
  te::ToolCallChunk chunk;
  chunk.name = "shell";
  chunk.text = "output";
  as_sink.emit(chunk);
  as_sink.emit(te::ProposedPlan{});
  as_sink.emit(te::AssistantText{"lo\n"});
  as_sink.emit(te::AssistantText{" \x1b[1m"});  // kept exactly; the JSON line escapes it
  EXPECT_EQ(text, "Hello\n \x1b[1m");
}

TEST(TextSink, ToolOnlyTurnLeavesTextEmpty) {
  std::string text;
  TextSink sink(text);
  te::ToolCallChunk chunk;
  chunk.text = "x";
  sink.emit(chunk);
  sink.emit(te::ReasoningText{"r"});
  EXPECT_EQ(text, "");
  // The braces fill JsonResult by position, so the order of its fields matters here and in the
  // table below.
  EXPECT_EQ(json_result_line({"s", "m", text, false}),
            R"({"session_id":"s","model":"m","text":"","stopped_early":false})"
            "\n");
}

TEST(JsonResult, Lines) {
  struct Case {
    JsonResult result;
    std::string line;
  };
  // Quotes, backslashes and control bytes below 0x20 are escaped, while "/", \x7f and U+2028 pass
  // unchanged. The expected lines leave the raw literal for those last two because a raw literal
  // would keep their escapes as plain characters. An invalid byte becomes U+FFFD.
  const Case cases[] = {
      {{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "chat-model", "Hello", false},
       R"({"session_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","model":"chat-model","text":"Hello","stopped_early":false})"},
      {{std::nullopt, "m", "", true}, R"({"session_id":null,"model":"m","text":"","stopped_early":true})"},
      {{"s", "m", "q\"b\\s/\n\r\t\b\f\x01\x1b[1m\x7f", false},
       R"({"session_id":"s","model":"m","text":"q\"b\\s/\n\r\t\b\f\u0001\u001b[1m)"
       "\x7f"
       R"(","stopped_early":false})"},
      {{"s", "m", "日本 é 😀 \u2028", false},
       R"({"session_id":"s","model":"m","text":"日本 é 😀 )"
       "\u2028"
       R"(","stopped_early":false})"},
      {{"s", "m", "bad \xff byte", false},
       R"({"session_id":"s","model":"m","text":"bad )"
       "\uFFFD"
       R"( byte","stopped_early":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_result_line(c.result), c.line + "\n");
}

std::string written(const JsonResult& r) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  EXPECT_TRUE(write_json_result(out, r).has_value());
  // Read before fclose, since a memory stream updates buf and len on a flush or close; without the
  // flush the line would be missing here.
  std::string s(buf, len);  // flushed by the write
  std::fclose(out);
  std::free(buf);
  return s;
}

TEST(JsonResult, WriteFlushes) {
  EXPECT_EQ(written({std::nullopt, "m", "t", false}),
            R"({"session_id":null,"model":"m","text":"t","stopped_early":false})"
            "\n");
}

TEST(JsonResult, WriteErrorIsReported) {
  // The device opens normally and fails writes with ENOSPC. So short a line normally stays in the
  // stdio buffer, so the error shows up at the flush.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  auto r = write_json_result(full, {"s", "m", "t", false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().raw_os_error(), ENOSPC);
  std::fclose(full);
}

TEST(JsonResult, ClosedPipeIsAnError) {
  // As the process entry sets it for the whole program.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With no read end left, a write gives EPIPE.
  close(fds[0]);
  std::FILE* out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  auto r = write_json_result(out, {"s", "m", "t", false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().raw_os_error(), EPIPE);
  std::fclose(out);
}

}  // namespace
}  // namespace velmora::cmd::exec_output
