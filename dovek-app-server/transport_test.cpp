#include "dovek-app-server/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/loop.h"
#include "async/round.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-protocol/v1/codec.h"
#include "testing/wait_until.h"

namespace dovek_app_server::transport {
namespace {

using dovek_protocol::v1::ServerFrame;

ServerFrame numbered(uint64_t id) {
  ServerFrame f;
  f.set_response().id = id;
  return f;
}

uint64_t number_of(const std::string& encoded) {
  auto frame = dovek_protocol::v1::decode_server_frame(std::string_view(encoded).substr(4));
  EXPECT_TRUE(frame.has_value());
  return frame && frame->response() ? frame->response()->id : 0;
}

enum class Stream { Answer, Reasoning };

ServerFrame delta(Stream stream, const std::string& turn, std::string text) {
  ServerFrame f;
  auto& n = f.set_notification().set_turn_event_notification();
  n.thread_id = "thread-1";
  n.turn_id = turn;
  auto& e = n.event.emplace();
  if (stream == Stream::Answer) {
    e.set_assistant_text().text = std::move(text);
  } else {
    e.set_reasoning_text().text = std::move(text);
  }
  return f;
}

// "answer TURN TEXT", "reasoning TURN TEXT" or "response ID".
std::string describe(const ServerFrame& f) {
  if (f.response()) return "response " + std::to_string(f.response()->id);
  const auto& n = *f.notification()->turn_event_notification();
  if (const auto* a = n.event->assistant_text()) return "answer " + n.turn_id + " " + a->text;
  return "reasoning " + n.turn_id + " " + n.event->reasoning_text()->text;
}

std::vector<uint64_t> drain_all(dovek_async::Runtime& rt, OutboundReceiver& rx, size_t n) {
  auto body = [](OutboundReceiver& rx, size_t n) -> dovek_async::Async<std::vector<uint64_t>> {
    std::vector<uint64_t> got;
    while (got.size() < n) {
      auto op = rx.next();
      auto frame = co_await std::move(op);
      if (!frame) break;
      got.push_back(number_of(*frame));
    }
    co_return got;
  };
  return dovek_async::spawn(rt.executor(), body(rx, n)).wait();
}

TEST(TransportErrorTest, CodesAndTextsInFlattenedOrder) {
  const char* texts[] = {
      "app-server frame exceeds its size limit",
      "app-server frame is empty",
      "app-server frame is not a valid message",
      "app-server message serialization failed",
      "app-server input read failed",
      "app-server request shutdown timed out",
      "app-server received an unexpected credential response",
      "app-server request queue exhausted",
      "app-server output queue exhausted",
      "app-server output channel closed",
      "app-server output write failed",
      "app-server output write timed out",
  };
  for (uint8_t code = 0; code < 12; ++code) {
    auto e = TransportError::from_code(code);
    ASSERT_TRUE(e.has_value()) << int(code);
    EXPECT_EQ(e->code(), code);
    EXPECT_EQ(e->to_string(), texts[code]);
  }
  EXPECT_FALSE(TransportError::from_code(12).has_value());
  EXPECT_EQ(TransportError(TransportError::Kind::QueueFull).code(), 8);
  EXPECT_EQ(TransportError(dovek_rpc::FrameError::Empty).frame(), dovek_rpc::FrameError::Empty);
}

// With no reader, live frames past the queue's 64 are held up to the live limit (the drain may
// hold one more in hand); the next one fails the connection, and later sends fail at once,
// without being encoded (an empty frame would otherwise fail as empty).
TEST(OutboundTest, LiveFramesPastTheHeldLimitExhaustTheQueue) {
  dovek_async::Runtime rt(1, 1);
  auto [out, rx] = channel(rt.executor());
  const uint64_t room = OUTBOUND_CAPACITY + BACKLOG_LIVE_LIMIT;
  uint64_t sent = 0;
  std::expected<void, TransportError> full;
  while (sent <= room + 1 && (full = out.send(numbered(sent + 1)))) ++sent;
  EXPECT_GE(sent, room);
  EXPECT_LE(sent, room + 1);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().to_string(), "app-server output queue exhausted");
  EXPECT_EQ(out.failure().error(), TransportError(TransportError::Kind::QueueFull));
  auto again = out.send(ServerFrame{});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), TransportError(TransportError::Kind::QueueFull));
}

// A burst bigger than the queue reaches a reader that takes the frames late, whole and in order.
TEST(OutboundTest, BurstPastTheQueueReachesALateReaderInOrder) {
  dovek_async::Runtime rt(2, 1);
  auto [out, rx] = channel(rt.executor());
  for (uint64_t i = 1; i <= 200; ++i) ASSERT_TRUE(out.send(numbered(i)).has_value()) << i;
  auto got = drain_all(rt, rx, 200);
  ASSERT_EQ(got.size(), 200u);
  for (uint64_t i = 0; i < 200; ++i) EXPECT_EQ(got[i], i + 1);
  EXPECT_FALSE(out.failure().error().has_value());
  EXPECT_FALSE(out.next_held().has_value());
}

TEST(OutboundTest, EmptyFrameFailsTheConnection) {
  dovek_async::Runtime rt(1, 1);
  auto [out, rx] = channel(rt.executor());
  auto r = out.send(ServerFrame{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "app-server frame is empty");
  EXPECT_EQ(out.failure().error(), TransportError(dovek_rpc::FrameError::Empty));
  EXPECT_FALSE(out.send(numbered(1)).has_value());
}

// An answer whose body would pass the frame limit is never queued, not even in part: it fails
// the connection, and a body of exactly the limit still goes out.
TEST(OutboundTest, AnAnswerOverTheFrameLimitFailsTheConnection) {
  // The envelope around the page's text takes 12 bytes at these sizes.
  auto page = [](size_t body) {
    ServerFrame f;
    f.set_response().set_text_page().content = std::string(body - 12, 'x');
    return f;
  };
  dovek_async::Runtime rt(1, 1);
  auto [out, rx] = channel(rt.executor());
  ASSERT_TRUE(out.send(page(1'048'576)).has_value());
  auto sent = rx.try_next();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->size(), 4u + 1'048'576u);
  auto r = out.send(page(1'048'577));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "app-server frame exceeds its size limit");
  EXPECT_EQ(out.failure().error(), TransportError(dovek_rpc::FrameError::TooLarge));
  EXPECT_FALSE(rx.try_next().has_value());
  EXPECT_FALSE(out.send(numbered(1)).has_value());
}

// A replay bigger than the queue is held in part; live frames sent meanwhile come after it.
TEST(OutboundTest, ReplayIsHeldAndLiveFramesFollowIt) {
  dovek_async::Runtime rt(2, 1);
  auto [out, rx] = channel(rt.executor());
  std::vector<ServerFrame> replay;
  for (uint64_t i = 1; i <= 100; ++i) replay.push_back(numbered(i));
  ASSERT_TRUE(out.send_replay(replay).has_value());
  for (uint64_t i = 101; i <= 110; ++i) ASSERT_TRUE(out.send(numbered(i)).has_value());
  auto got = drain_all(rt, rx, 110);
  ASSERT_EQ(got.size(), 110u);
  for (uint64_t i = 0; i < 110; ++i) EXPECT_EQ(got[i], i + 1);
  EXPECT_FALSE(out.failure().error().has_value());
  // Held mode has ended: live frames go straight to the queue again.
  EXPECT_FALSE(out.next_held().has_value());
  ASSERT_TRUE(out.send(numbered(111)).has_value());
  EXPECT_EQ(drain_all(rt, rx, 1), std::vector<uint64_t>{111});
}

// While the replay waits for a reader, 256 live frames are held and the 257th fails.
TEST(OutboundTest, HeldModeAcceptsTwoHundredFiftySixLiveFrames) {
  dovek_async::Runtime rt(1, 1);
  auto [out, rx] = channel(rt.executor());
  std::vector<ServerFrame> replay;
  for (uint64_t i = 1; i <= OUTBOUND_CAPACITY + 1; ++i) replay.push_back(numbered(i));
  ASSERT_TRUE(out.send_replay(replay).has_value());
  for (uint64_t i = 0; i < BACKLOG_LIVE_LIMIT; ++i) ASSERT_TRUE(out.send(numbered(1000 + i)).has_value()) << i;
  auto over = out.send(numbered(2000));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), TransportError(TransportError::Kind::QueueFull));
}

// Whether frames go straight to the queue or wait in the backlog (where deltas merge), a send
// after the writer has ended is Closed.
TEST(OutboundTest, SendAfterTheWriterEndedIsClosed) {
  for (bool held : {false, true}) {
    dovek_async::Runtime rt(1, 1);
    auto [out, rx] = channel(rt.executor());
    if (held) {
      for (uint64_t i = 1; i <= OUTBOUND_CAPACITY; ++i) ASSERT_TRUE(out.send(numbered(i)).has_value());
      ASSERT_TRUE(out.send(delta(Stream::Answer, "turn-1", "held")).has_value());
    }
    rx.close();
    auto r = out.send(delta(Stream::Answer, "turn-1", "more"));
    ASSERT_FALSE(r.has_value()) << held;
    EXPECT_EQ(r.error().to_string(), "app-server output channel closed");
  }
}

// A writer that fails records its error and then closes the queue, while a sender on another
// thread goes on sending: every send that fails returns the recorded error, also one that found
// the connection well at its start and the queue closed under its lock.
TEST(OutboundTest, ASendThatMeetsTheCloseOfAFailedWriterReturnsItsError) {
  dovek_async::Runtime rt(1, 1);
  for (int round = 0; round < 300; ++round) {
    auto [out, rx] = channel(rt.executor());
    std::atomic<int> sends{0};
    std::thread writer([&, after = round % 50] {
      while (sends.load() < after) std::this_thread::yield();
      out.failure().fail(TransportError::Kind::Write);
      rx.close();
    });
    // Fewer than the queue and the backlog hold, so that none fails as exhausted; large enough
    // that the close often comes while one is encoded, before the lock.
    ServerFrame large;
    large.set_response().set_error().message = std::string(16384, 'x');
    std::expected<void, TransportError> sent;
    for (int i = 0; sent && i < 300; ++i) {
      sent = out.send(large);
      sends.fetch_add(1);
    }
    writer.join();
    if (sent) sent = out.send(numbered(0));
    ASSERT_FALSE(sent.has_value());
    ASSERT_EQ(sent.error().to_string(), "app-server output write failed") << round;
  }
}

// Deltas that wait behind a full queue join the delta of the same turn and stream just before
// them: any number of them is taken without failing the connection, and the reader gets the same
// text in the same order, in fewer frames. Anything else between deltas keeps its place.
TEST(OutboundTest, HeldDeltasOfOneStreamMergeInOrder) {
  dovek_async::Runtime rt(2, 1);
  auto [out, rx] = channel(rt.executor());
  for (uint64_t i = 1; i <= OUTBOUND_CAPACITY; ++i) ASSERT_TRUE(out.send(numbered(i)).has_value());
  struct Sent {
    std::optional<Stream> stream;  // none: a response
    std::string turn;
    std::string text;
    int times;
  };
  const Sent sent[] = {
      {Stream::Answer, "turn-1", "chunk..", 20'000}, {Stream::Reasoning, "turn-1", "think", 3},
      {Stream::Answer, "turn-1", "again", 3},        {std::nullopt, "", "", 1},
      {Stream::Answer, "turn-1", "after", 2},        {Stream::Answer, "turn-2", "other", 2},
  };
  for (const auto& s : sent) {
    for (int i = 0; i < s.times; ++i) {
      auto r = s.stream ? out.send(delta(*s.stream, s.turn, s.text + std::to_string(i % 10))) : out.send(numbered(99));
      ASSERT_TRUE(r.has_value()) << s.text << " " << i;
    }
  }
  // Past the queue's 64: runs of frames of one stream and turn joined, and how many frames came.
  struct Got {
    std::vector<std::string> runs;
    size_t frames = 0;
  } got;
  auto body = [](OutboundReceiver& rx, Got& got) -> dovek_async::Async<void> {
    std::string last_key;
    for (size_t taken = 0;; ++taken) {
      auto op = rx.next();
      auto encoded = co_await std::move(op);
      if (!encoded) co_return;
      auto frame = dovek_protocol::v1::decode_server_frame(std::string_view(*encoded).substr(4));
      if (taken < OUTBOUND_CAPACITY || !frame) continue;
      ++got.frames;
      std::string d = describe(*frame);
      std::string key = d.substr(0, d.find(' ', d.find(' ') + 1));
      if (key == last_key && !frame->response()) {
        got.runs.back() += d.substr(key.size() + 1);
      } else {
        got.runs.push_back(d);
      }
      last_key = key;
      if (key == "answer turn-2" && got.runs.back().size() == key.size() + 1 + 12) co_return;
    }
  };
  dovek_async::spawn(rt.executor(), body(rx, got)).wait();
  auto repeated = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text + std::to_string(i % 10);
    return out;
  };
  EXPECT_EQ(got.runs, (std::vector<std::string>{
                          "answer turn-1 " + repeated("chunk..", 20'000),
                          "reasoning turn-1 " + repeated("think", 3),
                          "answer turn-1 " + repeated("again", 3),
                          "response 99",
                          "answer turn-1 " + repeated("after", 2),
                          "answer turn-2 " + repeated("other", 2),
                      }));
  // The drain may have one frame in hand when the next delta comes; the rest merge.
  EXPECT_LE(got.frames, 12u);
  EXPECT_FALSE(out.failure().error().has_value());
}

// A merged delta stops growing at the merge limit; the text goes on in the next frame.
TEST(OutboundTest, MergedDeltaStopsAtTheMergeLimit) {
  dovek_async::Runtime rt(2, 1);
  auto [out, rx] = channel(rt.executor());
  for (uint64_t i = 1; i <= OUTBOUND_CAPACITY; ++i) ASSERT_TRUE(out.send(numbered(i)).has_value());
  const std::string piece(1000, 'x');
  const size_t pieces = 2 * MERGE_LIMIT_BYTES / piece.size() + 1;
  for (size_t i = 0; i < pieces; ++i) ASSERT_TRUE(out.send(delta(Stream::Answer, "turn-1", piece)).has_value());
  std::vector<size_t> sizes;
  auto body = [](OutboundReceiver& rx, std::vector<size_t>& sizes, size_t want) -> dovek_async::Async<void> {
    size_t frames = 0, text = 0;
    while (text < want) {
      auto op = rx.next();
      auto encoded = co_await std::move(op);
      if (!encoded) co_return;
      auto frame = dovek_protocol::v1::decode_server_frame(std::string_view(*encoded).substr(4));
      if (++frames <= OUTBOUND_CAPACITY || !frame) continue;
      sizes.push_back(frame->notification()->turn_event_notification()->event->assistant_text()->text.size());
      text += sizes.back();
    }
  };
  dovek_async::spawn(rt.executor(), body(rx, sizes, pieces * piece.size())).wait();
  // The drain may take the first frame before all of the text has come; no frame passes the limit.
  const size_t whole = MERGE_LIMIT_BYTES / piece.size() * piece.size();
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_LE(sizes.size(), 4u);
  EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), whole);
}

// What a direct write was offered, and took of it: all, `takes` bytes, or a failure.
struct FakeDescriptor {
  std::optional<size_t> takes;  // none: everything
  bool fails = false;
  std::vector<std::string> writes;  // what each write took

  DirectWrite writer() {
    return [this](std::string_view bytes) -> std::optional<size_t> {
      if (fails) return std::nullopt;
      const size_t n = std::min(bytes.size(), takes.value_or(bytes.size()));
      writes.emplace_back(bytes.substr(0, n));
      return n;
    };
  }
};

std::string encoded(uint64_t id) { return *dovek_protocol::v1::encode_frame(numbered(id)); }

// Returns once the loop has run what its handlers posted so far. A handler's posts reach the loop's
// queue only as it returns, after block_on's caller may already have queued its next call: one
// more hop from the loop itself comes after them.
void after_posted(dovek_async::Runtime& rt) {
  std::promise<void> ran;
  rt.block_on([&ran] { dovek_async::post(*dovek_async::current_loop(), [&ran] { ran.set_value(); }); });
  ran.get_future().get();
}

// A burst sent on a loop while the writer waits goes out on that loop in one write, and the
// writer is left nothing; off the loops, frames go to the writer as before.
TEST(OutboundTest, BurstSentOnALoopIsWrittenThereAtOnce) {
  for (bool on_loop : {true, false}) {
    dovek_async::Runtime rt(1, 1);
    auto [out, rx] = channel(rt.executor());
    FakeDescriptor fd;
    rx.write_directly(fd.writer());
    auto burst = [&out] {
      for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(out.send(numbered(i)).has_value());
    };
    if (on_loop) {
      rt.block_on(burst);
      after_posted(rt);  // after the flush the burst posted
      EXPECT_EQ(fd.writes, std::vector<std::string>{encoded(1) + encoded(2) + encoded(3)});
      EXPECT_FALSE(rx.try_next().has_value());
    } else {
      burst();
      EXPECT_TRUE(fd.writes.empty());
      EXPECT_EQ(drain_all(rt, rx, 3), (std::vector<uint64_t>{1, 2, 3}));
    }
  }
}

// A burst sent on a loop inside an open round goes out in one write when the round closes, in
// the same turn of the loop, with nothing posted for it.
TEST(OutboundTest, BurstSentInARoundIsWrittenWhenTheRoundCloses) {
  dovek_async::Runtime rt(1, 1);
  auto [out, rx] = channel(rt.executor());
  FakeDescriptor fd;
  rx.write_directly(fd.writer());
  size_t before_close = 99;
  std::vector<std::string> at_close;
  rt.block_on([&] {
    dovek_async::Round round;
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(out.send(numbered(i)).has_value());
    before_close = fd.writes.size();
    round.close();
    at_close = fd.writes;
  });
  EXPECT_EQ(before_close, 0u);
  EXPECT_EQ(at_close, std::vector<std::string>{encoded(1) + encoded(2) + encoded(3)});
  after_posted(rt);
  EXPECT_EQ(fd.writes.size(), 1u);
  EXPECT_FALSE(rx.try_next().has_value());
}

// A loop that sends far more than the connection may hold, without a pause, writes as it goes:
// none of it fails, and all of it arrives in order.
TEST(OutboundTest, LongBurstOnALoopIsWrittenAsItGoes) {
  dovek_async::Runtime rt(1, 1);
  auto [out, rx] = channel(rt.executor());
  FakeDescriptor fd;
  rx.write_directly(fd.writer());
  constexpr uint64_t kFrames = 4 * (OUTBOUND_CAPACITY + BACKLOG_LIVE_LIMIT);
  rt.block_on([&out] {
    for (uint64_t i = 1; i <= kFrames; ++i) ASSERT_TRUE(out.send(numbered(i)).has_value()) << i;
  });
  after_posted(rt);
  std::string wire, expected;
  for (const auto& w : fd.writes) wire += w;
  while (auto frame = rx.try_next()) wire += *frame;
  for (uint64_t i = 1; i <= kFrames; ++i) expected += encoded(i);
  EXPECT_GT(fd.writes.size(), 1u);
  EXPECT_TRUE(wire == expected);
}

// What the descriptor does not take, or all when the write fails, stays first for the writer, in
// order before what is sent after it.
TEST(OutboundTest, WhatADirectWriteLeavesGoesToTheWriterFirst) {
  struct Case {
    std::optional<size_t> takes;
    bool fails;
  };
  for (const Case c : {Case{0, false}, Case{5, false}, Case{std::nullopt, true}}) {
    dovek_async::Runtime rt(1, 1);
    auto [out, rx] = channel(rt.executor());
    FakeDescriptor fd{.takes = c.takes, .fails = c.fails};
    rx.write_directly(fd.writer());
    rt.block_on([&out] {
      ASSERT_TRUE(out.send(numbered(1)).has_value());
      ASSERT_TRUE(out.send(numbered(2)).has_value());
    });
    after_posted(rt);
    ASSERT_TRUE(out.send(numbered(3)).has_value());
    std::string wire;
    for (const auto& w : fd.writes) wire += w;
    while (auto frame = rx.try_next()) wire += *frame;
    EXPECT_EQ(wire, encoded(1) + encoded(2) + encoded(3)) << c.takes.value_or(99);
  }
}

// Text deltas of several streams and lengths, each stream's mostly of a few lengths again and
// again, reach the wire as their frames encode, byte for byte: written on the loop in rounds of
// one to three (one descriptor that takes all, one that takes five bytes of each write), or taken
// by the writer off the loops. The streams come in runs, and come back: to a stream whose
// beginnings are still known, and to one of the same ids' lengths that differs only in the thread.
TEST(OutboundTest, TextDeltasReachTheWireAsTheirFramesEncode) {
  std::vector<std::string> texts = {"", "a", "tok 1 ", "tok 2 ", "é中😀"};
  for (const size_t n : {126, 127, 128, 300}) texts.emplace_back(n, 'x');
  texts.emplace_back("tok 3 ");
  struct Run {
    Stream stream;
    std::string thread;
    std::string turn;
  };
  const std::string long_turn(200, 't');
  const std::vector<Run> runs = {{Stream::Answer, "thread-1", "turn-1"},    {Stream::Answer, "thread-0", long_turn},
                                 {Stream::Answer, "thread-1", "turn-1"},    {Stream::Answer, "thread-2", long_turn},
                                 {Stream::Reasoning, "thread-1", "turn-1"}, {Stream::Answer, "thread-1", "turn-1"},
                                 {Stream::Answer, "thread-1", "turn-2"},    {Stream::Answer, "thread-0", long_turn}};
  std::vector<ServerFrame> deltas;
  for (const auto& run : runs) {
    for (const auto& text : texts) {
      ServerFrame d = delta(run.stream, run.turn, text);
      d.notification()->turn_event_notification()->thread_id = run.thread;
      deltas.push_back(std::move(d));
    }
  }
  std::string expected;
  for (const auto& d : deltas) expected += *dovek_protocol::v1::encode_frame(d);
  for (const std::optional<size_t> takes : {std::optional<size_t>(), std::optional<size_t>(5)}) {
    for (bool on_loop : {true, false}) {
      dovek_async::Runtime rt(1, 1);
      auto [out, rx] = channel(rt.executor());
      FakeDescriptor fd{.takes = takes};
      rx.write_directly(fd.writer());
      std::string wire;
      size_t written = 0;
      for (size_t at = 0, burst = 0; at < deltas.size(); ++burst) {
        const size_t n = std::min(deltas.size() - at, 1 + burst % 3);
        const auto send = [&] {
          dovek_async::Round round;
          for (size_t i = at; i < at + n; ++i) ASSERT_TRUE(out.send(deltas[i]).has_value()) << i;
        };
        if (on_loop) {
          rt.block_on(send);
        } else {
          send();
        }
        at += n;
        // What the descriptor left goes to the writer, before the next burst.
        for (; written < fd.writes.size(); ++written) wire += fd.writes[written];
        while (auto frame = rx.try_next()) wire += *frame;
      }
      EXPECT_EQ(fd.writes.empty(), !on_loop);
      EXPECT_TRUE(wire == expected) << "takes " << takes.value_or(0) << (on_loop ? " on the loop" : " off the loops");
    }
  }
}

// While the writer's own write is in flight, nothing is written for it: it takes the next frames
// itself when it comes back.
TEST(OutboundTest, NoDirectWriteWhileTheWriterWrites) {
  dovek_async::Runtime rt(1, 1);
  auto [out, rx] = channel(rt.executor());
  FakeDescriptor fd;
  rx.write_directly(fd.writer());
  ASSERT_TRUE(out.send(numbered(1)).has_value());
  ASSERT_TRUE(rx.try_next().has_value());  // in flight from now on
  rt.block_on([&out] { ASSERT_TRUE(out.send(numbered(2)).has_value()); });
  after_posted(rt);
  EXPECT_TRUE(fd.writes.empty());
  EXPECT_EQ(rx.try_next(), encoded(2));
}

// Frames sent on a loop and off it, one after the other, reach one wire whole and in order while
// the writer takes turns with the senders' writes; a writer woken for frames that a sender has
// written meanwhile waits on, and sees the end only once every sender has gone.
TEST(OutboundTest, WriterAndSendersWritesInterleaveInOrder) {
  dovek_async::Runtime rt(2, 1);
  auto ch = channel(rt.executor());
  std::mutex mu;
  std::string wire;
  ch.receiver.write_directly([&](std::string_view bytes) -> std::optional<size_t> {
    std::lock_guard lock(mu);
    const size_t n = std::min<size_t>(bytes.size(), 7);  // a short write now and then
    wire += bytes.substr(0, bytes.size() % 3 == 0 ? n : bytes.size());
    return bytes.size() % 3 == 0 ? n : bytes.size();
  });
  auto writer = [](OutboundReceiver& rx, std::mutex& mu, std::string& wire) -> dovek_async::Async<size_t> {
    size_t writes = 0;
    for (;;) {
      auto op = rx.next_batch(65536);
      auto frame = co_await std::move(op);
      if (!frame) co_return writes;
      std::lock_guard lock(mu);
      wire += *frame;
      ++writes;
    }
  };
  auto written = dovek_async::spawn(rt.loop(1).executor(), writer(ch.receiver, mu, wire));
  std::string expected;
  constexpr uint64_t kFrames = 10000;
  for (uint64_t i = 1; i <= kFrames; ++i) {
    // The senders outrun a writer that is slow to be scheduled; they let it catch up now and then,
    // well before the frames held behind the queue reach their limit and the connection fails.
    if (i % 64 == 0) {
      ASSERT_TRUE(dovek_testing::wait_until([&] {
        std::lock_guard lock(mu);
        return wire.size() + 128 * encoded(i).size() >= expected.size();
      }));
    }
    if (i % 3 == 0) {
      ASSERT_TRUE(ch.outbound.send(numbered(i)).has_value()) << i;
    } else {
      rt.block_on([&] { ASSERT_TRUE(ch.outbound.send(numbered(i)).has_value()) << i; });
    }
    expected += encoded(i);
  }
  { Outbound gone = std::move(ch.outbound); }
  (void)written.wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(wire.size(), expected.size());
  EXPECT_TRUE(wire == expected);
}

// The receiver gets every queued frame and then the end, once the last copy is gone.
TEST(OutboundTest, ReceiverEndsAfterTheLastCopyWithFramesWritten) {
  dovek_async::Runtime rt(1, 1);
  auto ch = channel(rt.executor());
  {
    Outbound copy = ch.outbound;
    ASSERT_TRUE(copy.send(numbered(1)).has_value());
    ASSERT_TRUE(ch.outbound.send(numbered(2)).has_value());
    Outbound gone = std::move(ch.outbound);
  }
  auto got = drain_all(rt, ch.receiver, 3);
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2}));
}

TEST(FailureSignalTest, FirstErrorWins) {
  dovek_async::Runtime rt(1, 1);
  FailureSignal signal;
  signal.fail(TransportError::Kind::Write);
  signal.fail(TransportError::Kind::WriteTimeout);
  EXPECT_EQ(signal.error(), TransportError(TransportError::Kind::Write));
  EXPECT_EQ(dovek_async::spawn(rt.executor(), signal.wait()).wait(), TransportError(TransportError::Kind::Write));
}

TEST(FailureSignalTest, WaitIsClosedOnceEveryHolderHasGone) {
  dovek_async::Runtime rt(2, 1);
  std::optional<FailureSignal> signal(std::in_place);
  std::optional<FailureSignal> second = *signal;
  FailureSignal watcher = signal->watcher();
  auto waiting = dovek_async::spawn(rt.executor(), watcher.wait());
  signal.reset();
  EXPECT_FALSE(waiting.is_finished());
  second.reset();
  EXPECT_EQ(waiting.wait().to_string(), "app-server output channel closed");
  EXPECT_FALSE(watcher.error().has_value());
}

// The signal's waiters also learn of an error raised on another thread.
TEST(FailureSignalTest, WaiterWokenByALaterFailure) {
  dovek_async::Runtime rt(2, 1);
  auto [out, rx] = channel(rt.executor());
  auto waiting = dovek_async::spawn(rt.executor(), out.failure().watcher().wait());
  out.failure().fail(TransportError::Kind::WriteTimeout);
  EXPECT_EQ(waiting.wait().to_string(), "app-server output write timed out");
}

}  // namespace
}  // namespace dovek_app_server::transport
