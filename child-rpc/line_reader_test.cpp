/*
 * Feeds a LineReader through a real pipe and compares its events, written as short strings, with a
 * table. Each case is a list of steps: a write or the closing of the write end, then the events
 * that must follow. The order matters, since a step that expects no events leaves its bytes in the
 * pipe for a later step to read.
 */
#include "child-rpc/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/fd_stream.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_child_rpc {
namespace {

using Over = LineLimits::Over;

// Text follows the kind after a colon, and a final "|" marks an Overlong event whose line has
// ended: "over:gh|" against "over:abcdef".
std::string describe(const LineEvent& e) {
  switch (e.kind) {
    case LineEvent::Kind::Line:
      return "line:" + std::string(e.text);
    case LineEvent::Kind::Overlong:
      return "over:" + std::string(e.text) + (e.ended ? "|" : "");
    case LineEvent::Kind::Part:
      return "part:" + std::string(e.text);
    case LineEvent::Kind::End:
      return "end:" + std::string(e.text);
    case LineEvent::Kind::Failed:
      return "failed";
    case LineEvent::Kind::Cancelled:
      return "cancelled";
  }
  return "?";
}

// Keeps one byte back when the held bytes end in "\r".
size_t keep_carriage_return(std::string_view held) { return held.ends_with('\r') ? held.size() - 1 : held.size(); }

// What is written to the pipe (none: its end is closed), and the events read after it.
struct Step {
  std::optional<std::string> write;
  std::vector<std::string> events;
};

// Plays the steps in order, appends what was read to `got`, and returns the expected events of all
// steps in one flat list of the same order.
std::vector<std::string> run(const LineLimits& limits, const std::vector<Step>& steps, std::vector<std::string>& got) {
  dovek_async::Runtime rt(1);
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int writer = fds[1];
  auto stream = std::make_unique<dovek_async::FdStream>(rt.executor(), fds[0]);
  LineReader lines(*stream, limits);
  std::vector<std::string> want;
  for (const auto& step : steps) {
    if (step.write) {
      // Each write is whole in the pipe before the reader looks, so it comes in one read.
      EXPECT_EQ(::write(writer, step.write->data(), step.write->size()), static_cast<ssize_t>(step.write->size()));
    } else {
      ::close(writer);
      // Marks the write end as closed, so that it is not closed a second time after the loop.
      writer = -1;
    }
    for (const auto& e : step.events) {
      want.push_back(e);
      // Each event is awaited before the next is asked for, so the text is copied into a string
      // while it is still valid.
      got.push_back(describe(dovek_async::spawn(rt.executor(), lines.next()).wait()));
    }
  }
  if (writer >= 0) ::close(writer);
  // The stream goes inside the runtime it was made with; `lines` still refers to it but is not
  // used again.
  rt.block_on([&stream] { stream.reset(); });
  return want;
}

TEST(LineReader, BoundsAndWhatALineTooLongBecomes) {
  // "abcd" with its line feed counts 5 and passes, while "abcde" counts 6 and is Overlong.
  const LineLimits with_newline{.max = 5, .counts_newline = true};
  const LineLimits stop{.max = 5};
  // "abcdef" is shown whole although `max` is 3: the bound decides when a line is too long, not
  // how much of it is shown.
  const LineLimits skip{.max = 3, .over = Over::Skip};
  // "abcdefgh" comes in one read with its line feed, so it is a Line despite its 8 bytes; "abcdef"
  // without one is held and goes out as a Part of 6.
  const LineLimits split{.max = 3, .over = Over::Split};
  // Of the 6 held bytes in "abcde\r", 5 go out; the "\r" stays, and the "\n" of the next write
  // makes it the line "\r".
  const LineLimits split_before_cr{.max = 3, .over = Over::Split, .split_at = keep_carriage_return};
  const struct {
    const char* name;
    LineLimits limits;
    std::vector<Step> steps;
  } cases[] = {
      {"lines, empty ones and a last one without a line feed",
       stop,
       {{"a\n\nb\r\n", {"line:a", "line:", "line:b\r"}}, {"tail", {}}, {std::nullopt, {"end:tail", "end:"}}}},
      {"the line feed counted", with_newline, {{"abcd\nabcde\nx\n", {"line:abcd", "over:abcde|", "end:"}}}},
      {"the line feed not counted", stop, {{"abcde\nabcdef\n", {"line:abcde", "over:abcdef|", "end:"}}}},
      {"a held line past the bound ends the reading before its end comes", stop, {{"abcdef", {"over:abcdef", "end:"}}}},
      {"a last line of just the bound, the line feed counted, is no overflow",
       with_newline,
       {{"abcde", {}}, {std::nullopt, {"end:abcde"}}}},
      {"a line too long is passed over, and the next one read",
       skip,
       {{"ab\nabcdef\ncd\n", {"line:ab", "over:abcdef|", "line:cd"}}, {std::nullopt, {"end:"}}}},
      {"a line passed over across reads",
       skip,
       {{"abcdef", {"over:abcdef"}}, {"gh\nok\n", {"over:gh|", "line:ok"}}, {std::nullopt, {"end:"}}}},
      {"a line passed over ends with the stream",
       skip,
       {{"abcdef", {"over:abcdef"}}, {std::nullopt, {"over:|", "end:"}}}},
      {"a held line goes out in pieces", split, {{"abcdef", {"part:abcdef"}}, {"gh\n", {"line:gh"}}}},
      {"a whole line goes out at once, however long", split, {{"abcdefgh\nx\n", {"line:abcdefgh", "line:x"}}}},
      {"the caller keeps back what may belong to the line end",
       split_before_cr,
       {{"abcde\r", {"part:abcde"}}, {"\n", {"line:\r"}}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    auto want = run(c.limits, c.steps, got);
    EXPECT_EQ(got, want) << c.name;
  }
}

}  // namespace
}  // namespace dovek_child_rpc
