/*
 * Feeds event-stream bodies to the reader, cut in many ways, and compares what comes out with what
 * the body holds. The table test runs each body twice on fresh readers, in its own pieces and then
 * byte by byte, so an expectation has to hold wherever the cuts fall. Two further tests check that
 * data read in place equals data popped whole, although slot buffers are reused between feeds. The
 * rest pin down state that outlives an event: type and id, the failure, and what a restart keeps.
 */
#include "http/sse.h"

#include <limits>

#include <gtest/gtest.h>

namespace dovek_http::sse {
namespace {

// Each member has a default so that a table row can name just what it expects. A member left out
// is still compared: a row without an error demands that the reading does not fail, and one
// without an id demands an empty last id.
struct Outcome {
  std::vector<std::string> events = {};  // "type: data"
  std::string error = {};
  std::string last_id = {};
  std::optional<uint64_t> retry_ms = std::nullopt;
  uint64_t dispatched = 0;

  friend bool operator==(const Outcome&, const Outcome&) = default;
  // Printed by the test library when a comparison fails. A missing retry shows as 0 here, although
  // equality tells the two apart.
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    for (const auto& e : o.events) os << "[" << e << "] ";
    return os << "error '" << o.error << "' id '" << o.last_id << "' retry " << o.retry_ms.value_or(0) << " dispatched "
              << o.dispatched;
  }
};

Outcome read(Reader& reader, const std::vector<std::string>& pieces) {
  Outcome out;
  for (const auto& p : pieces) {
    auto fed = reader.feed(p);
    // The queue is drained before the result of the feed is looked at, since events completed
    // ahead of a failure in the same piece are still handed out and the cases expect them.
    while (reader.has_event()) {
      Event e = reader.pop_event();
      out.events.push_back(e.type + ": " + e.data);
    }
    if (!fed) {
      out.error = fed.error();
      break;
    }
  }
  out.last_id = reader.last_id();
  out.retry_ms = reader.retry_ms();
  out.dispatched = reader.dispatched();
  return out;
}

TEST(SseReader, ReadsEventsAsTheStandardSays) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    Outcome expected;
    Options options = {};
  };
  // With a bound of 8 a line may hold 8 + 6 = 14 bytes: "data: 12345678" just fits, even behind a
  // byte-order mark, while ": 1234567890123" has 15 and fails though it is a comment.
  // "data:123456789" is 14 bytes long but carries 9 of data, so the data limit refuses it. Joining
  // LFs count too: 12, 34 and 56 make 8 bytes, 12, 34 and 567 make 9. For the largest size_t,
  // plainly adding 6 would wrap to 5 and refuse the 7 bytes of "data: a".
  const Case cases[] = {
      {"line ends LF, CR LF and CR",
       {"data: a\n\ndata: b\r\n\r\ndata: c\r\rdata: d\r\n\n"},
       {.events = {"message: a", "message: b", "message: c", "message: d"}, .dispatched = 4}},
      {"CR line ends before and after the next LF of a piece",
       {"data: a\r\rdata: b\n\ndata: c\rdata: d\r\r"},
       {.events = {"message: a", "message: b", "message: c\nd"}, .dispatched = 3}},
      {"CR LF cut between pieces is one line end",
       {"data: a\r", "\n", "\r", "\n"},
       {.events = {"message: a"}, .dispatched = 1}},
      {"byte-order mark before the first line only",
       {"\xEF\xBB\xBF",
        "data: a\n\n\xEF\xBB\xBF"
        "data: b\n\n"},
       {.events = {"message: a"}, .dispatched = 2}},
      {"data lines join with LF; one space after the colon is dropped",
       {"data: one\ndata:two\ndata:  three\ndata\ndata: \n\n"},
       {.events = {"message: one\ntwo\n three\n\n"}, .dispatched = 1}},
      {"comments, unknown fields and data-less events", {": keep-alive\n\nfoo: bar\nDATA: x\n\n\n"}, {.dispatched = 3}},
      {"an empty data line still makes an event",
       {"data\n\ndata:\n\n"},
       {.events = {"message: ", "message: "}, .dispatched = 2}},
      {"event names last for one event",
       {"event: first\nevent: ping\ndata: a\n\ndata: b\n\nevent: lost\n\ndata: c\n\n"},
       {.events = {"ping: a", "message: b", "message: c"}, .dispatched = 4}},
      {"the last id lasts, is taken at a dispatch and a NUL in it is ignored",
       {"id: 1\ndata: a\n\nid\n\n", std::string("id: 3\0x\n\n", 9), "id: 4\ndata: open"},
       {.events = {"message: a"}, .last_id = "", .dispatched = 3}},
      {"an id is kept through events that give none",
       {"id: 7\n\ndata: a\n\nid: 8\n"},
       {.events = {"message: a"}, .last_id = "7", .dispatched = 2}},
      {"retry takes ASCII digits only",
       {"retry: 250\nretry: 1x\nretry: -5\nretry: +5\nretry:\nretry: 99999999999999999999999\n\n"},
       {.retry_ms = 250, .dispatched = 1}},
      {"the end of the body drops an open event and an unfinished line",
       {"data: a\n\ndata: b\n", "data: c"},
       {.events = {"message: a"}, .dispatched = 1}},
      {"invalid UTF-8 passes unless refused",
       {"data: \xC3\x28\n\n"},
       {.events = {"message: \xC3\x28"}, .dispatched = 1}},
      {"invalid UTF-8 refused after the events before it",
       {"data: ok\n\n: \xFF\ndata: later\n\n"},
       {.events = {"message: ok"}, .error = "invalid UTF-8 in event stream", .dispatched = 1},
       {.require_utf8 = true}},
      {"an unfinished line past the bound",
       {"data: a\n\ndata:", " 123456789"},
       {.events = {"message: a"}, .error = "event stream message exceeds 8 bytes", .dispatched = 1},
       {.max_event_bytes = 8}},
      {"a finished line past the bound",
       {"data: a\n\n: 1234567890123\n\ndata: b\n\n"},
       {.events = {"message: a"}, .error = "event stream message exceeds 8 bytes", .dispatched = 1},
       {.max_event_bytes = 8}},
      {"a line at the bound, after a byte-order mark",
       {"\xEF\xBB\xBF"
        "data: 12345678\n\n"},
       {.events = {"message: 12345678"}, .dispatched = 1},
       {.max_event_bytes = 8}},
      {"an event one past the bound that ends within the piece",
       {"data:123456789\n\ndata: b\n\n"},
       {.error = "event stream message exceeds 8 bytes"},
       {.max_event_bytes = 8}},
      {"an event's data past the bound",
       {"data: 12\ndata: 34\n", "data: 567\n"},
       {.error = "event stream message exceeds 8 bytes"},
       {.max_event_bytes = 8}},
      {"an event's data at the bound",
       {"data: 12\ndata: 34\ndata: 56\n\ndata:12345678\r\n\r\n"},
       {.events = {"message: 12\n34\n56", "message: 12345678"}, .dispatched = 2},
       {.max_event_bytes = 8}},
      {"the largest bound refuses nothing",
       {"data: a\n\n"},
       {.events = {"message: a"}, .dispatched = 1},
       {.max_event_bytes = std::numeric_limits<size_t>::max()}},
      {"data within the bound",
       {"data: 12", "34567\n", "\n"},
       {.events = {"message: 1234567"}, .dispatched = 1},
       {.max_event_bytes = 8}},
  };
  // Among the rows, a second byte-order mark becomes part of a field name, so that "data" line is
  // ignored, yet its blank line still counts as dispatched. The id holding a NUL is built with an
  // explicit length of 9, because a plain literal would end at the NUL.
  for (const auto& c : cases) {
    Reader whole(c.options);
    EXPECT_EQ(read(whole, c.pieces), c.expected) << c.name;
    // Where the body is cut must not matter, for the bound neither.
    std::vector<std::string> bytes;
    // One piece for each byte puts a cut at every place there is: inside the byte-order mark,
    // between CR and LF, within a field name and within a character of several bytes.
    for (const auto& p : c.pieces)
      for (char b : p) bytes.emplace_back(1, b);
    Reader split(c.options);
    EXPECT_EQ(read(split, bytes), c.expected) << c.name << " byte by byte";
  }
}

// The data taken in place reads as the events popped whole do, however long each was beside
// the one whose buffer it reuses, and whether events are taken as they come or in a run.
TEST(SseReader, DataTakenInPlaceIsEachEventsOwn) {
  // Lengths go up and down on purpose, so bytes left over from a longer event would show in a
  // shorter one. The last event is still open when its first piece ends, so it must survive the
  // taking of the events before it.
  const std::vector<std::string> pieces = {"data: a much longer first event than the rest\n\n",
                                           "data: b\n\ndata: c\ndata: two lines\n\n",
                                           "event: ping\ndata:\n\n",
                                           "data: " + std::string(300, 'x') + "\n\ndata: d\n\n",
                                           "data: e",
                                           "\n\n"};
  for (const bool in_a_run : {false, true}) {
    Reader popped, taken;
    // The view from take_event_data() is copied into a string at once, because the next call on
    // the reader ends it.
    std::vector<std::string> want, got;
    for (const auto& p : pieces) {
      ASSERT_TRUE(popped.feed(p));
      ASSERT_TRUE(taken.feed(p));
      // In a run, nothing is taken until the last piece is in, so all seven events wait in the
      // queue together. Comparing addresses works because the loop variable is a reference to the
      // element itself.
      if (in_a_run && &p != &pieces.back()) continue;
      while (popped.has_event()) want.push_back(popped.pop_event().data);
      while (taken.has_event()) got.emplace_back(taken.take_event_data());
    }
    EXPECT_EQ(got, want) << (in_a_run ? "in a run" : "as they come");
    // Without the count, two readers that lost the same events would still agree.
    EXPECT_EQ(want.size(), 7u);
  }
}

// Events taken after every piece, whatever the pieces' size: an event begun in one piece and
// ended in a later one, bursts of more events than a read keeps room for, large events among
// small ones.
TEST(SseReader, EventsTakenBetweenPiecesReadAsTheWholeBody) {
  std::string body;
  std::vector<std::string> want;
  // These 70 events take 10 * 10 + 60 * 11 = 760 bytes, so with pieces of 1000 or the whole body a
  // single feed completes them all.
  for (int i = 0; i < 70; ++i) {
    body += "data: e" + std::to_string(i) + "\n\n";
    want.push_back("e" + std::to_string(i));
  }
  // Longer than every fixed piece size below, so outside the whole-body reading this line is
  // always put together from several feeds.
  const std::string large(5000, 'x');
  body += "event: big\ndata: " + large + "\ndata: y\n\n: note\ndata: after\n\n";
  want.push_back(large + "\ny");
  want.push_back("after");
  for (int i = 0; i < 3; ++i) {
    body += "data: " + large + std::to_string(i) + "\n\ndata: s" + std::to_string(i) + "\n\n";
    want.push_back(large + std::to_string(i));
    want.push_back("s" + std::to_string(i));
  }
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}, body.size()}) {
    Reader reader;
    std::vector<std::string> got;
    // substr() shortens the last piece to what is left of the body.
    for (size_t at = 0; at < body.size(); at += piece) {
      ASSERT_TRUE(reader.feed(std::string_view(body).substr(at, piece)));
      // Taken and popped by turns, as readers of either kind may meet the same stream.
      while (reader.has_event()) {
        // Even positions are read in place and odd ones popped, so a slot whose event was moved
        // out and one that kept its buffer both get used again.
        if (got.size() % 2) got.push_back(reader.pop_event().data);
        else got.emplace_back(reader.take_event_data());
      }
    }
    EXPECT_EQ(got, want) << "pieces of " << piece;
  }
}

// A slot's buffers are kept for the events after the one taken from it: the type and id of
// each event are its own, not those of the event the slot held before.
TEST(SseReader, KeptSlotsGiveEachEventItsOwnTypeAndId) {
  Reader reader;
  ASSERT_TRUE(reader.feed("event: ping\nid: 1\ndata: a\n\n"));
  EXPECT_EQ(reader.take_event_data(), "a");
  EXPECT_EQ(reader.last_id(), "1");
  // The first event gives no id and goes on with "1"; the bare "id" line then sets an empty one
  // for the second.
  ASSERT_TRUE(reader.feed("data: b\n\nid\ndata: c\n\n"));
  Event b = reader.pop_event();
  EXPECT_EQ(b.type + ": " + b.data, "message: b");
  Event c = reader.pop_event();
  EXPECT_EQ(c.type + ": " + c.data, "message: c");
  // The last id changes when an event is dispatched, inside feed(), not when it is popped.
  EXPECT_EQ(reader.last_id(), "");
  ASSERT_TRUE(reader.feed("event: ping\ndata: d\n\ndata: e\n\n"));
  std::vector<std::string> got;
  while (reader.has_event()) {
    Event e = reader.pop_event();
    got.push_back(e.type + ": " + e.data);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ping: d", "message: e"}));
}

TEST(SseReader, FailureIsFinal) {
  // A bound of 4 allows lines of 10 bytes; the 11 of "data: 12345" fail before any line end has
  // come.
  Reader reader({.max_event_bytes = 4});
  EXPECT_EQ(reader.feed("data: 12345").error(), "event stream message exceeds 4 bytes");
  EXPECT_TRUE(reader.failed());
  // These line ends would complete the event if the reader went on after its failure.
  EXPECT_EQ(reader.feed("\n\n").error(), "event stream message exceeds 4 bytes");
  EXPECT_FALSE(reader.has_event());
}

TEST(SseReader, RestartDropsTheOpenEventAndKeepsIdAndRetry) {
  Reader reader;
  ASSERT_TRUE(reader.feed("retry: 10\nid: e1\ndata: a\n\nid: e2\ndata: cut off\nda"));
  ASSERT_TRUE(reader.has_event());
  EXPECT_EQ(reader.pop_event().data, "a");
  // Three leftovers must go: the data "cut off", the id "e2" and the half line "da". Kept data
  // would be joined in front of "b", and a kept "da" would swallow the new first line into an
  // unknown field. The id has to fall back to "e1" rather than to nothing, since the dispatch of
  // "b" takes it as the last id again.
  reader.restart();
  // The new body may open with its own byte-order mark.
  ASSERT_TRUE(
      reader.feed("\xEF\xBB\xBF"
                  "data: b\n\n"));
  ASSERT_TRUE(reader.has_event());
  EXPECT_EQ(reader.pop_event().data, "b");
  EXPECT_FALSE(reader.has_event());
  // "e2" was never dispatched: its event is what the reopened stream sends again.
  EXPECT_EQ(reader.last_id(), "e1");
  EXPECT_EQ(reader.retry_ms(), 10u);
  // The count runs on across the restart: one event from each body.
  EXPECT_EQ(reader.dispatched(), 2u);
}

}  // namespace
}  // namespace dovek_http::sse
