/*
 * Feeds read_frames raw bytes through a real pipe and compares what it queues with the expected
 * items. read_all runs one output from start to end: a thread writes it and closes the pipe, the
 * reader runs to its end, and describe turns each queued item into a short string for the table.
 */
#include "dovek-voice/helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "async/channel.h"
#include "async/fd_stream.h"
#include "async/runtime.h"
#include "testing/block_on.h"

namespace dovek_voice::helper {
namespace {

// The length is given apart from the payload, so a header can claim more than follows it, as in
// the row with 100 claimed and 10 sent.
std::string frame(uint8_t type, uint32_t length, std::string_view payload) {
  std::string out(1, static_cast<char>(type));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out.append(payload);
  return out;
}
std::string frame(uint8_t type, std::string_view payload) {
  return frame(type, static_cast<uint32_t>(payload.size()), payload);
}

std::string describe(const pipe::Item& item) {
  // An item is either an error or a frame, so the std::get after this check cannot throw.
  if (const auto* e = std::get_if<pipe::PipeError>(&item))
    return e->kind == pipe::PipeError::Kind::Io ? "io error" : "malformed";
  const auto& f = std::get<pipe::FromHelper>(item);
  if (std::holds_alternative<pipe::FromHelper::Ready>(f.value)) return "ready";
  if (const auto* a = std::get_if<pipe::FromHelper::Audio>(&f.value)) return "audio " + std::to_string(a->bytes.size());
  if (const auto* l = std::get_if<pipe::FromHelper::Levels>(&f.value))
    return "levels " + std::to_string(l->input) + " " + std::to_string(l->output) + (l->speaking ? " speaking" : "");
  return "error '" + std::get<pipe::FromHelper::Error>(f.value).text + "'";
}

// What the reader queues for `output`, the whole of what the helper wrote before its output
// ended, and that the queue is finished after it.
std::vector<std::string> read_all(const std::string& output) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Written beside the reader, as a payload may be larger than the pipe holds.
  std::thread writer([fd = fds[1], output] {
    std::string_view rest = output;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
  dovek_async::Runtime rt{1, 1};
  auto out = std::make_shared<dovek_async::FdStream>(rt.executor(), fds[0]);
  // The queue is drained only after the reader has returned, so an output of more than 64 items
  // would leave the reader waiting for room.
  auto frames = std::make_shared<dovek_async::Queue<pipe::Item>>(64);
  dovek_async::block_on(rt.executor(), read_frames(out, frames));
  writer.join();
  std::vector<std::string> seen;
  for (pipe::Item item; frames->try_receive(item);) seen.push_back(describe(item));
  // The queue is empty by now, so it can be ready only because the reader called finish.
  EXPECT_TRUE(frames->ready()) << "the queue is not finished";
  return seen;
}

TEST(VoiceHelperReader, QueuesEachFrameThenAtMostOneErrorThenEnds) {
  // Added after the broken frames below: if the reader went on past an error, a further "ready"
  // would show up in the result.
  const std::string ready = frame(1, "");
  struct Row {
    const char* name;
    std::string output;
    std::vector<std::string> seen;
  };
  // The levels payload 10 00 20 00 01 reads as 16, 32 and speaking. Five bytes of 02 have the
  // right size but fail on the flag, which may be 0 or 1.
  const Row rows[] = {
      {"nothing written", "", {}},
      {"frames in order",
       ready + frame(3, std::string("\x10\x00\x20\x00\x01", 5)) + frame(2, "abc") + frame(4, "mic gone"),
       {"ready", "levels 16 32 speaking", "audio 3", "error 'mic gone'"}},
      {"a payload at the limit", frame(2, std::string(262144, 'a')), {"audio 262144"}},
      {"a payload one past the limit, not read", frame(2, 262145, "") + ready, {"malformed"}},
      {"output ending inside a header", ready + std::string("\x01\x00", 2), {"ready"}},
      {"output ending inside a payload", frame(2, 100, std::string(10, 'a')), {"io error"}},
      {"a malformed frame ends the frames", frame(3, std::string(5, '\x02')) + ready, {"malformed"}},
      {"an unknown type", frame(5, "") + ready, {"malformed"}},
      {"a ready frame with a payload", frame(1, "x") + ready, {"malformed"}},
  };
  for (const Row& row : rows) EXPECT_EQ(read_all(row.output), row.seen) << row.name;
}

}  // namespace
}  // namespace dovek_voice::helper
