/*
 * Checks how a one-shot run prepares its inputs and settles its result: joining a prompt with
 * piped text, choosing the effort, reading standard input up to a bound, the retention threshold,
 * the skills and commands folders, the guidance text and the final status. Two helpers feed
 * read_piped_stdin through real descriptors. through_pipe writes everything before the read, which
 * suits short text; through_stream sends from a thread, so that input larger than a kernel buffer
 * can flow while the reader drains it.
 */
#include "velmora-program/exec_inputs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>

#include <fstream>
#include <thread>
#include <variant>

#include "dovek-cli/cmd/exec.h"
#include "dovek-cli/cmd/exec_runtime.h"
#include "testing/temp_home.h"

namespace velmora::cmd::exec {
namespace {

using dovek_testing::TempDir;

// A line feed goes between the parts when both hold text, and neither is trimmed: "  a " and " b "
// give "  a \n b ". An empty string counts as absent, so two empty parts give nullopt.
TEST(CombinePrompt, JoinsArgumentAndPipedText) {
  struct Case {
    std::optional<std::string> prompt, piped, want;
  };
  const Case cases[] = {
      {"fix it", "file\ntext\n", "fix it\nfile\ntext\n"},
      {"fix it", std::nullopt, "fix it"},
      {"fix it", "", "fix it"},
      {"", "b", "b"},
      {std::nullopt, "b", "b"},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"  a ", " b ", "  a \n b "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(velmora_program::exec_inputs::combine_prompt(c.prompt, c.piped), c.want) << c.prompt.value_or("<none>");
}

TEST(EffortOverride, BlankTakesTheConfiguredEffortAndUnknownNamesFail) {
  EXPECT_EQ(
      velmora_program::exec_inputs::effort_override(std::nullopt, velmora_program::exec_inputs::ReasoningEffort::High)
          .value(),
      velmora_program::exec_inputs::ReasoningEffort::High);
  EXPECT_EQ(velmora_program::exec_inputs::effort_override(std::string("   "),
                                                          velmora_program::exec_inputs::ReasoningEffort::Low)
                .value(),
            velmora_program::exec_inputs::ReasoningEffort::Low);
  // Blank with nothing configured stays unset, unlike "none" below, which names an effort value of
  // its own.
  EXPECT_EQ(velmora_program::exec_inputs::effort_override(std::string(""), std::nullopt).value(), std::nullopt);
  EXPECT_EQ(velmora_program::exec_inputs::effort_override(std::string("max"),
                                                          velmora_program::exec_inputs::ReasoningEffort::Low)
                .value(),
            velmora_program::exec_inputs::ReasoningEffort::Max);
  EXPECT_EQ(velmora_program::exec_inputs::effort_override(std::string("none"), std::nullopt).value(),
            velmora_program::exec_inputs::ReasoningEffort::None);
  auto bad = velmora_program::exec_inputs::effort_override(std::string("extreme"),
                                                           velmora_program::exec_inputs::ReasoningEffort::Low);
  // The ASSERT stops the test here if a value came back, since error() may be read only when there
  // is none.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "invalid config value for `reasoning_effort`: unknown value `extreme`; allowed: "
            "none|minimal|low|medium|high|xhigh|max");
  EXPECT_FALSE(velmora_program::exec_inputs::effort_override(std::string(" high"), std::nullopt));  // parsed unchanged
}

// Writes `bytes` into a pipe and reads it back through read_piped_stdin.
[[nodiscard]] std::expected<std::optional<std::string>, velmora_program::CliError> through_pipe(
    const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Nobody reads yet, so text longer than the pipe's buffer would block here. Closing the write
  // end next gives the reader its end of input.
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  auto r = velmora_program::exec_inputs::read_piped_stdin(fds[0]);
  ::close(fds[0]);
  return r;
}

TEST(ReadPipedStdin, ReadsAllOfAPipeAndTreatsEmptyAsNone) {
  EXPECT_EQ(through_pipe("hello\nworld").value(), "hello\nworld");
  EXPECT_EQ(through_pipe("").value(), std::nullopt);
  // The explicit length keeps the NUL and the byte after it; built from the literal alone, the
  // string would end at "a".
  std::string nul("a\0b", 3);
  EXPECT_EQ(through_pipe(nul).value(), nul);
  EXPECT_FALSE(through_pipe("bad \xff byte"));
}

// Sends `total` bytes of 'a' (or until the reader goes, when `total` is absent) from a thread and
// reads them through read_piped_stdin.
[[nodiscard]] std::expected<std::optional<std::string>, velmora_program::CliError> through_stream(
    std::optional<uint64_t> total) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The sender needs its own thread: a send blocks once the socket buffer is full and goes on as
  // the reader drains it. MSG_NOSIGNAL turns a departed reader into a failed send instead of a
  // SIGPIPE that could end the process.
  std::thread writer([fd = fds[1], total] {
    const std::string chunk(65536, 'a');
    uint64_t sent = 0;
    while (!total || sent < *total) {
      // The last chunk is cut to what remains: for 65537 bytes, a full first send of 65536 leaves
      // a request for 1.
      size_t want = total ? static_cast<size_t>(std::min<uint64_t>(chunk.size(), *total - sent)) : chunk.size();
      ssize_t n = ::send(fd, chunk.data(), want, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
    ::close(fd);
  });
  auto r = velmora_program::exec_inputs::read_piped_stdin(fds[0]);
  ::shutdown(fds[0], SHUT_RDWR);
  // When the reader stopped early, the writer may be blocked in send; the shutdown before this
  // makes that send fail, so the join can return.
  writer.join();
  ::close(fds[0]);
  return r;
}

TEST(ReadPipedStdin, RefusesInputPastTheBoundWithoutReadingItAll) {
  const uint64_t bound = velmora_program::exec_inputs::kMaxPipedStdinBytes;
  auto at_bound = through_stream(bound);
  ASSERT_TRUE(at_bound);
  ASSERT_TRUE(at_bound->has_value());
  EXPECT_EQ((*at_bound)->size(), bound);
  const std::string refusal = "piped stdin is larger than " + std::to_string(bound) + " bytes";
  // One byte past the bound is refused, and so is a stream without an end, where the call comes
  // back only because the reader stops by itself.
  for (auto total : {std::optional<uint64_t>(bound + 1), std::optional<uint64_t>()}) {
    auto r = through_stream(total);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, refusal);
  }
}

TEST(ReadPipedStdin, ATerminalGivesNoneWithoutReading) {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::grantpt(fd), 0);
  ASSERT_EQ(::unlockpt(fd), 0);
  int tty = ::open(::ptsname(fd), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  // Nothing was typed, so a read would block; coming back with nullopt shows that the terminal was
  // recognised first.
  EXPECT_EQ(velmora_program::exec_inputs::read_piped_stdin(tty).value(), std::nullopt);
  ::close(tty);
  ::close(fd);
}

TEST(NeedsRetention, CountsOnlyJsonlNamesAboveFiveHundred) {
  TempDir root;
  auto sessions = root.path() / "sessions";
  std::filesystem::create_directories(sessions);
  EXPECT_FALSE(velmora_program::exec_inputs::needs_retention(root.path() / "missing"));
  for (int i = 0; i < 500; ++i) std::ofstream(sessions / ("s" + std::to_string(i) + ".jsonl"));
  std::ofstream(sessions / ".jsonl");
  std::ofstream(sessions / "x.JSONL");
  std::ofstream(sessions / "x.json");
  // The folder holds 503 files now, but a bare ".jsonl", an upper-case ending and ".json" do not
  // count. That leaves 500, still within the limit; the next file makes 501.
  EXPECT_FALSE(velmora_program::exec_inputs::needs_retention(root.path()));
  std::ofstream(sessions / "last.jsonl");
  EXPECT_TRUE(velmora_program::exec_inputs::needs_retention(root.path()));
}

TEST(EnsureDirs, CreateBothFoldersAndSurviveAReadOnlyRoot) {
  TempDir root;
  velmora_program::exec_inputs::ensure_skills_dir(root.path());
  velmora_program::exec_inputs::ensure_commands_dir(root.path());
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "skills"));
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "commands"));
  auto ro = root.path() / "ro";
  std::filesystem::create_directory(ro);
  ::chmod(ro.c_str(), 0500);
  velmora_program::exec_inputs::ensure_skills_dir(ro);  // logged, not thrown
  // Root is not held back by the 0500 mode and could create the folder, so the check runs for
  // other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(std::filesystem::exists(ro / "skills"));
  }
  ::chmod(ro.c_str(), 0700);
}

TEST(ExecGuidance, FollowsTheInstructionsOrStandsAlone) {
  // The length pins the text: an edit that changes it must change this number too.
  EXPECT_EQ(kExecAgentGuidance.size(), 164u);
  EXPECT_EQ(with_exec_guidance(std::nullopt), kExecAgentGuidance);
  EXPECT_EQ(with_exec_guidance(std::string("AGENTS")), "AGENTS\n\n" + std::string(kExecAgentGuidance));
}

TEST(DecideOutcome, FirstMatchWinsAndARefreshFailureReplacesEvenASuccess) {
  struct Case {
    bool shutdown, cancelled, turn, refresh;
    std::variant<int, std::string> want;
  };
  // The rows fix the precedence: refresh error, shutdown error, cancellation, turn error, then 0
  // when none is set. Shutdown, cancelled and turn together give "shutdown"; cancelled and turn
  // give 130.
  const Case cases[] = {
      {false, false, false, false, 0},       {false, true, false, false, 130},
      {false, true, true, false, 130},       {false, false, true, false, "turn"},
      {true, true, true, false, "shutdown"}, {false, false, false, true, "refresh"},
      {false, true, false, true, "refresh"}, {false, false, true, true, "refresh"},
      {true, false, false, true, "refresh"},
  };
  auto err = [](bool on, const char* text) {
    return on ? std::optional(velmora_program::CliError(text)) : std::nullopt;
  };
  for (const auto& c : cases) {
    auto o = decide_outcome(err(c.shutdown, "shutdown"), c.cancelled, err(c.turn, "turn"), err(c.refresh, "refresh"));
    if (auto* status = std::get_if<int>(&c.want)) {
      ASSERT_TRUE(o.result);
      EXPECT_EQ(*o.result, *status);
    } else {
      ASSERT_FALSE(o.result);
      EXPECT_EQ(o.result.error().message, std::get<std::string>(c.want));
    }
  }
}

}  // namespace
}  // namespace velmora::cmd::exec
