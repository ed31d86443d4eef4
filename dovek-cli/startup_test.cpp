/*
 * Tests three pieces used at start-up: the phase timing record, the reader of length-prefixed
 * request frames, and the stored local time offset. The frame tests feed the reader through real
 * pipes, and the offset test runs in a child process because its state lasts as long as the
 * process.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "dovek-cli/local_offset.h"
#include "log/log.h"
#include "testing/temp_home.h"
#include "velmora-program/frame.h"
#include "velmora-program/startup_timing.h"

namespace velmora {
namespace {

using velmora_program::startup_timing::Clock;
using velmora_program::startup_timing::StartupTiming;

TEST(StartupTiming, PendingPhasesAreWrittenInOrderWhenReady) {
  dovek_log::Capture capture;
  StartupTiming t(Clock::now() - std::chrono::milliseconds(5));
  for (const char* p : {"cli_parse", "paths_discover", "config_load", "theme_resolve", "tracing_init"}) t.phase(p);
  // Before mark_ready the phases are only kept in the record, so the log stays empty.
  EXPECT_TRUE(capture.events().empty());
  t.mark_ready();
  // Once ready, a phase is logged without another mark_ready call, which makes this the sixth
  // event.
  t.phase("auth_init");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 6u);
  const char* names[] = {"cli_parse", "paths_discover", "config_load", "theme_resolve", "tracing_init", "auth_init"};
  uint64_t sum = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_EQ(e.level, dovek_log::Level::Debug);
    EXPECT_EQ(e.target, "velmora::cmd::startup_timing");
    EXPECT_EQ(e.message, "interactive startup phase");
    ASSERT_EQ(e.fields.size(), 3u);
    EXPECT_EQ(e.fields[0], (std::pair<std::string, std::string>{"phase", names[i]}));
    EXPECT_EQ(e.fields[1].first, "duration_ms");
    EXPECT_EQ(e.fields[2].first, "total_ms");
    if (i < 5) sum += std::stoull(e.fields[1].second);
    if (i == 4) {
      // The bound is "at most" because whole milliseconds lose fractions: two phases of 1.6 ms
      // each read as 1 and 1, a sum of 2, while their total reads 3.
      EXPECT_LE(sum, std::stoull(e.fields[2].second));
    }
  }
  // The first phase began 5 ms before the record was made.
  EXPECT_GE(std::stoull(events[0].fields[1].second), 5u);
  EXPECT_TRUE(t.pending().empty());
}

TEST(StartupTiming, BackToBackPhaseLastsZero) {
  StartupTiming t(Clock::now());
  t.phase("a");
  t.phase("b");
  ASSERT_EQ(t.pending().size(), 2u);
  // Compared in whole milliseconds, so the few microseconds between the two calls still count as
  // zero.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t.pending()[1].second).count(), 0);
}

// A pipe holding `bytes`, closed for writing; returns the read end.
int pipe_with(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Nothing reads while this writes, so the bytes must fit the pipe's buffer or the call would
  // block. The inputs here are a few dozen bytes at most.
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  // The caller owns this descriptor and closes it. With the write end closed, a reader that runs
  // out of bytes sees the end of input instead of waiting.
  return fds[0];
}

TEST(RequestFrame, Cases) {
  using velmora_program::FrameReadError;
  struct Case {
    std::string input;
    size_t limit;
    std::optional<std::string> body;  // with ok
    std::optional<FrameReadError> error;
    // Set when the input stops before any frame begins, which is a success holding no body rather
    // than an error.
    bool end = false;
  };
  // A frame is four length bytes, highest first, and then the body. With a limit of 16, the length
  // bytes 0 0 0 0x11 announce 17 and are too large, while a body of exactly 16 passes. Input that
  // stops inside the length or the body is an Io error, unlike wholly empty input.
  const Case cases[] = {
      {"", 16, std::nullopt, std::nullopt, true},
      {velmora_program::frame("hello"), 16, "hello", std::nullopt},
      {std::string("\0\0\0\0", 4), 16, std::nullopt, FrameReadError::Empty},
      {std::string("\0\0\0\x11", 4) + std::string(17, 'x'), 16, std::nullopt, FrameReadError::TooLarge},
      {std::string("\xff\xff\xff\xff", 4), velmora_program::kNativeBoundaryFrameLimit, std::nullopt,
       FrameReadError::TooLarge},
      {std::string("\0\0", 2), 16, std::nullopt, FrameReadError::Io},
      {std::string("\0\0\0\x05", 4) + "abc", 16, std::nullopt, FrameReadError::Io},
      {velmora_program::frame(std::string(16, 'y')), 16, std::string(16, 'y'), std::nullopt},
  };
  for (const auto& c : cases) {
    int fd = pipe_with(c.input);
    auto r = velmora_program::read_request_frame(fd, c.limit);
    ::close(fd);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.input.size();
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << c.input.size();
      EXPECT_EQ(r->has_value(), !c.end);
      if (c.body) {
        EXPECT_EQ(**r, *c.body);
      }
    }
  }
}

// The second read succeeds only if the first took exactly its 4 + 3 bytes; a reader that buffered
// ahead would swallow the start of "two". The third finds the end of input.
TEST(RequestFrame, BodyIsNotReadPastItsLength) {
  int fd = pipe_with(velmora_program::frame("one") + velmora_program::frame("two"));
  EXPECT_EQ(**velmora_program::read_request_frame(fd, 16), "one");
  EXPECT_EQ(**velmora_program::read_request_frame(fd, 16), "two");
  EXPECT_FALSE(velmora_program::read_request_frame(fd, 16)->has_value());
  ::close(fd);
}

// In a process of its own: the offset is stored once per process, and other tests (or an earlier
// repetition of this one) may have stored it already.
TEST(LocalOffset, StoredOnceAndInRange) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking, so
  // the child does not inherit an offset stored earlier.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = !local_offset::get().has_value();
        local_offset::store_current();
        auto first = local_offset::get();
        local_offset::store_current();
        ok = ok && local_offset::get() == first && (!first || std::abs(*first) <= local_offset::kMaxOffsetSeconds);
        dovek_testing::exit_child(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(local_offset::offset_at(0).has_value(), true);
}

}  // namespace
}  // namespace velmora
