/*
 * Drives the conversion of transcript lines to wire items and both page readers, comparing results
 * and error texts with literal values. The first tests hand single lines to the converters; the
 * later ones append raw lines to a saved session's transcript and read it back in pages. Builders
 * that end each line with a line feed let a test work out record offsets by adding string lengths,
 * starting from where the set-up left the file. Reads with a kept item are checked against the
 * same reads without one, so the plain read serves as the reference.
 */
#include "dovek-app-server/history.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "formats/protobuf.h"
#include "session-store/format/decoding_rows_testing.h"
#include "session-store/read_testing.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace dovek_app_server::history {
namespace {

namespace v1 = dovek_protocol::v1;
namespace fmt = dovek_session_store::format;

// Has no braces, as it is spliced into longer lines. The fraction .12 means 120 ms, not 12.
constexpr std::string_view kTs = R"("ts":"2024-05-01T12:30:00.12Z")";

// The line feed is part of the result, so `size()` is the record's full length in the transcript
// and the next record starts that many bytes on. `fill` goes into the JSON as it is, so it must be
// a character that needs no escaping; it does not change the length.
std::string goal_line(std::string_view turn, size_t text_bytes, char fill = 'g') {
  return std::string(R"({"turn_id":")") + std::string(turn) + "\"," + std::string(kTs) +
         R"(,"kind":"goal_turn","data":{"text":")" + std::string(text_bytes, fill) + "\"}}\n";
}
// Two lines with the same `turn`, "incomplete" and then "completed", stand for one run and its
// outcome.
std::string shell_line(std::string_view turn, std::string_view status) {
  return std::string(R"({"turn_id":")") + std::string(turn) + "\"," + std::string(kTs) +
         R"(,"kind":"user_shell","data":{"command":"ls","output":"a","status":")" + std::string(status) + "\"}}\n";
}
// Has no history form, so it takes up a line and moves the cursor without adding an item.
constexpr std::string_view kModelChanged =
    R"({"ts":"2024-05-01T12:30:00.12Z","kind":"model_changed","data":{"model":"m2"}})"
    "\n";

// Takes a line with or without its line feed: `getline` strips it, the builders above keep it. A
// line that does not decode throws from `value()` and fails the test.
fmt::SessionLine parse(std::string_view text) { return fmt::read_line(text).value(); }

// Success becomes "ok", so one table column can hold both the cases that pass and the error texts.
template <class T>
std::string outcome(const std::expected<T, ReadError>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(HistoryItems, EveryRecordKindOfTheFixture) {
  std::ifstream in(dovek_testing::source_dir() / "session-store/format/testdata/all_kinds.jsonl");
  std::vector<uint32_t> events;
  std::string text;
  std::getline(in, text);  // the header
  // `getline` drops the line feed, hence the 1 added here and for each later line; without it the
  // offsets would drift by one byte per line.
  uint64_t offset = text.size() + 1;
  std::vector<v1::HistoryItem> items;
  while (std::getline(in, text)) {
    auto item = to_history_item(parse(text), offset).value();
    // `events` keeps a 0 for a line without an item and so stays in step with the fixture's lines,
    // while `items` holds the shown ones only. From the fourth line on the two indexes differ:
    // `items[3]` is the canvas reference, which is `events[4]`.
    events.push_back(item ? item->event.number() : 0);
    if (item) items.push_back(*item);
    offset += text.size() + 1;
  }
  using H = v1::HistoryItem;
  // One entry for each line after the header, in the fixture's order; a line added to the fixture
  // needs its entry at the same place.
  std::vector<uint32_t> expected = {H::kUserMessage,
                                    H::kAssistantMessage,
                                    H::kToolResult,
                                    0,  // stream_failure
                                    H::kCanvasReference,
                                    H::kUserMessage,  // an external agent's user event
                                    H::kSessionUsage,
                                    0,  // model_changed
                                    H::kUserShellExecution,
                                    H::kBrowserCredentialFill,
                                    0,  // browser_action_complete
                                    0,  // turn_complete
                                    H::kGoalTurn,
                                    H::kAutomationTurn,
                                    H::kCloudTaskResult,
                                    0,  // agent_message_turn
                                    H::kPeerMessage,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0};  // goal records and compaction
  EXPECT_EQ(events, expected);

  const auto& user = *items[0].user_message();
  ASSERT_EQ(user.attachments.size(), 1u);
  EXPECT_EQ(user.attachments[0].name, "image");
  EXPECT_EQ(user.attachments[0].source->index, 0u);
  // 2024-05-01T12:30:00.120Z in milliseconds since the epoch.
  EXPECT_EQ(items[0].created_at_unix_ms, 1714566600120u);
  const auto& reply = *items[1].assistant_message();
  EXPECT_EQ(reply.reasoning, std::vector<std::string>{"thinking"});
  ASSERT_EQ(reply.tool_calls.size(), 1u);
  EXPECT_EQ(reply.tool_calls[0].surface, v1::ToolSurface::Browser);  // browser
  EXPECT_TRUE(reply.stopped_early);
  ASSERT_EQ(reply.linked_images.size(), 1u);
  EXPECT_EQ(reply.linked_images[0].collection->kind, v1::ImageCollectionKind::Bundle);  // bundle
  // A line without a turn id is named by its offset.
  EXPECT_TRUE(items[3].turn_id.starts_with("record-"));
}

TEST(HistoryItems, ExternalAgentEvents) {
  auto external = [](std::string data) {
    return std::string(R"({"turn_id":"t",)") + std::string(kTs) + R"(,"kind":"external","data":)" + data + "}";
  };
  // The offset 7 stands for the record's place in a transcript; it comes back as the attachment's
  // source record below.
  auto item = [&](std::string data) { return to_history_item(parse(external(std::move(data))), 7).value(); };
  // Events that tell of the agent's session rather than its conversation convert without error but
  // give no item.
  EXPECT_FALSE(item(R"({"event":"opened","backend":"codex","native_id":"n"})"));
  EXPECT_FALSE(item(R"({"event":"permission_changed","mode":"ask"})"));

  auto text = item(R"({"event":"text","item_id":"i","text":"hi","linked_images":[{"href":"a.png","image":)"
                   R"({"mime":"image/png","path":"x.png","byte_size":3,"sha256":"s"}}]})");
  ASSERT_TRUE(text && text->assistant_message());
  EXPECT_EQ(text->assistant_message()->linked_images.at(0).attachment->source->record, 7u);

  // A tool start has no message type of its own: it arrives as an assistant message with empty
  // text and a single call, whose arguments are passed on as JSON text.
  auto started = item(R"({"event":"tool_started","item_id":"i","name":"shell","arguments":{"cmd":"ls"}})");
  ASSERT_TRUE(started && started->assistant_message());
  const auto& call = started->assistant_message()->tool_calls.at(0);
  EXPECT_TRUE(started->assistant_message()->text.empty());
  EXPECT_EQ(call.arguments_json, R"({"cmd":"ls"})");
  EXPECT_EQ(call.surface, v1::ToolSurface::Unspecified);

  // With a spool, the size comes from the spool and not from the inline output: "short" is 5
  // bytes, yet 90000 is reported and the result counts as truncated. The event's item id serves as
  // the call id.
  auto done = item(R"({"event":"tool_completed","item_id":"i","name":"shell","output":"short","success":true,)"
                   R"("spool":{"path":"p","head_bytes":1,"tail_bytes":1,"total_bytes":90000}})");
  ASSERT_TRUE(done && done->tool_result());
  EXPECT_EQ(done->tool_result()->call_id, "i");
  EXPECT_EQ(done->tool_result()->total_bytes, 90000u);
  EXPECT_TRUE(done->tool_result()->truncated);
  EXPECT_TRUE(done->tool_result()->success);

  auto ended = item(R"({"event":"turn_ended","outcome":"failed","error":"boom"})");
  ASSERT_TRUE(ended && ended->turn_outcome());
  EXPECT_EQ(ended->turn_outcome()->status, v1::TurnOutcomeStatus::Failed);
  EXPECT_EQ(ended->turn_outcome()->error, "boom");
}

// A header is an error for the converter, not a line without an item, so whoever walks a
// transcript must step over the first line before converting.
TEST(HistoryItems, RepeatedHeaderIsRefused) {
  std::ifstream in(dovek_testing::source_dir() / "session-store/format/testdata/all_kinds.jsonl");
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(outcome(to_history_item(parse(header), 5000)),
            "invalid persisted session data: unexpected repeated session header");
  EXPECT_EQ(to_history_item(parse(goal_line("t", 1)), 5000).value()->turn_id, "t");
  // Without a turn id the item is named after its offset, so the same line gets another name at
  // another place.
  auto unnamed = parse(R"({"ts":"2024-05-01T12:30:00.12Z","kind":"goal_turn","data":{"text":"x"}})");
  EXPECT_EQ(to_history_item(unnamed, 5000).value()->turn_id, "record-5000");
}

// A stored name wins. Without one, the type decides between "image" and "document", and not by its
// "image/" prefix alone, since SVG counts as a document.
TEST(HistoryItems, AttachmentNamesAndIndexes) {
  struct Case {
    std::string mime;
    std::optional<std::string> name;
    std::string expected;
  } cases[] = {
      {"image/png", std::nullopt, "image"},        {"image/webp", std::nullopt, "image"},
      {"image/svg+xml", std::nullopt, "document"}, {"application/pdf", std::nullopt, "document"},
      {"image/png", "shot.png", "shot.png"},
  };
  for (const auto& c : cases) {
    fmt::PersistedImage stored{.mime = c.mime, .byte_size = 7, .sha256 = "ab", .name = c.name};
    auto file = attachment(stored, 40, 3).value();
    EXPECT_EQ(file.name, c.expected) << c.mime;
    EXPECT_EQ(file.source->record, 40u);
    EXPECT_EQ(file.source->index, 3u);
  }
  fmt::PersistedImage stored{.mime = "image/png"};
  // 4294967295 is the largest index that fits in 32 bits; one more is refused instead of wrapping
  // round to 0, which would name another attachment.
  EXPECT_TRUE(attachment(stored, 0, 4294967295u));
  EXPECT_EQ(outcome(attachment(stored, 0, 4294967296u)), "invalid persisted session data: too many attachments");

  // Collection items are numbered after the record's linked images, across collections.
  fmt::ImageCollection gallery{.items = {{.caption = "a", .image = stored}, {.caption = "b", .image = stored}}};
  // The two images take indexes 0 and 1, the first gallery's items 2 and 3, the second's 4 and 5.
  // The second image has nothing stored but still uses up index 1; skipping it would shift each
  // collection index after it.
  std::vector<fmt::LinkedImage> images = {{.href = "x", .image = stored, .collection = gallery},
                                          {.href = "y", .image = std::nullopt, .collection = gallery}};
  auto wire = attachment_kind(images, /*with_attachments=*/true, 9);
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0].attachment->source->index, 0u);
  EXPECT_FALSE(wire[1].attachment);
  EXPECT_EQ(wire[0].collection->items[1].attachment->source->index, 3u);
  EXPECT_EQ(wire[1].collection->items[0].attachment->source->index, 4u);
  // Without attachments the collection and its items are still listed; only the reference to the
  // stored file is left out.
  EXPECT_FALSE(attachment_kind(images, /*with_attachments=*/false, 9)[0].collection->items[0].attachment);
}

// 16383 single bytes come before a two-byte character, so a cut at exactly 16384 would keep half
// of it. The cut steps back to 16383, as a split character would not be valid UTF-8.
TEST(HistoryItems, ToolOutputIsCutOnACharacterBoundary) {
  std::string content = std::string(kToolContentBytes - 1, 'a') + "\xC3\xA9" + "tail";
  std::string line = std::string(R"({"turn_id":"t",)") + std::string(kTs) +
                     R"(,"kind":"tool_result","data":{"call_id":"c","content":")" + content +
                     R"(","images":[],"is_error":true,"committed_changes":[],"ui_hidden_suffix_lines":2}})";
  auto item = to_history_item(parse(line), 0).value();
  const auto& r = *item->tool_result();
  EXPECT_EQ(r.content, std::string(kToolContentBytes - 1, 'a'));
  // The size is that of the whole content before the cut: 16383 + 2 + 4 = 16389 bytes.
  EXPECT_EQ(r.total_bytes, content.size());
  EXPECT_TRUE(r.truncated);
  EXPECT_FALSE(r.success);
  // The record says 2, but the count is dropped once the content is cut.
  EXPECT_EQ(r.ui_hidden_suffix_lines, 0u);
}

class HistoryPagesTest : public dovek_session_store::read_testing::SavedSessionTest<dovek_testing::TempHomeTest> {
 protected:
  // The base set-up must run first, since it provides the writer and the transcript used here.
  void SetUp() override {
    SavedSessionTest::SetUp();
    // A record with no history form comes first, so the first page has no page of its own.
    ASSERT_TRUE(writer->append_turn_complete());
    // Taken after the record above was written, so it is the offset of the first line a test
    // appends and also the length to cut the file back to between cases.
    appended = size();
  }
  uint64_t size() { return std::filesystem::file_size(path()); }
  // Passes no kept item, so each call reads and encodes the record anew.
  [[nodiscard]] std::expected<HistoryPage, ReadError> page(std::optional<uint64_t> record, uint64_t offset = 0) {
    return read_history(
        {.transcript = path(), .session_id = id(), .account_id = "acct", .record = record, .offset = offset});
  }
  [[nodiscard]] std::expected<HistoryPage, ReadError> page(std::optional<uint64_t> record, uint64_t offset,
                                                           const std::shared_ptr<KeptItem>& kept) {
    return read_history({.transcript = path(),
                         .session_id = id(),
                         .account_id = "acct",
                         .record = record,
                         .offset = offset,
                         .kept = kept});
  }
  // Every item, walking pages as a client does: chunks of the record at the cursor put together,
  // then its followers, then on from `next_record`.
  std::vector<v1::HistoryItem> read_all(size_t& requests) {
    // Throws on a failed page or an item that does not decode. The walk ends because `next_record`
    // lies further on each time and is absent at the end of the transcript.
    std::vector<v1::HistoryItem> out;
    std::optional<uint64_t> record;
    for (;;) {
      std::string encoded;
      // Declared outside the chunk loop because the reply with the last chunk is the one that
      // carries the followers and the next cursor used after it.
      HistoryPage p;
      uint64_t offset = 0;
      for (;;) {
        ++requests;
        p = page(record, offset).value();
        // The record at the cursor has no history form; its followers are still taken below.
        if (!p.page) break;
        encoded += p.page->content;
        if (!p.page->next_offset) break;
        offset = *p.page->next_offset;
      }
      // Decoded only here, since a single chunk of a longer item is not a complete message.
      if (p.page) out.push_back(dovek_formats::protobuf::decode<v1::HistoryItem>(encoded).value());
      for (auto& f : p.following) out.push_back(std::move(f));
      if (!p.next_record) return out;
      record = p.next_record;
    }
  }

  uint64_t appended = 0;  // where the lines a test appends begin
};

TEST_F(HistoryPagesTest, ItemsSplitAcrossPagesComeBackWhole) {
  // Small items, one of three chunks, and enough 40 KiB items to overflow the following budget.
  std::string lines = goal_line("a", 10) + shell_line("b", "incomplete") + goal_line("big", 300000, 'B');
  for (int i = 0; i < 9; ++i) lines += goal_line("f" + std::to_string(i), 40000, static_cast<char>('0' + i));
  lines += kModelChanged;
  append_raw(lines);
  size_t requests = 0;
  auto items = read_all(requests);
  // Three items and nine followers; the model change adds none.
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[2].turn_id, "big");
  EXPECT_EQ(items[2].goal_turn()->text, std::string(300000, 'B'));
  EXPECT_EQ(items[11].goal_turn()->text, std::string(40000, '8'));
  EXPECT_GT(requests, 4u);

  // The big record's first page holds one chunk and points at the record after it.
  uint64_t big = appended + goal_line("a", 10).size() + shell_line("b", "incomplete").size();
  auto first = page(big).value();
  EXPECT_EQ(first.page->content.size(), kChunkBytes);
  EXPECT_EQ(first.page->next_offset, kChunkBytes);
  // Followers are sent only with the record's last chunk, while `next_record` is already known on
  // the first.
  EXPECT_TRUE(first.following.empty());
  EXPECT_EQ(first.next_record, big + goal_line("big", 300000, 'B').size());
  // Four chunks cover 262,144 bytes, so the fifth holds the remaining 38,000 or so and is the
  // last.
  auto last = page(big, 4 * kChunkBytes).value();
  EXPECT_FALSE(last.page->next_offset);
  EXPECT_EQ(last.page->content.size() + 4 * kChunkBytes, last.page->total_bytes);
  // An offset past the end is refused, while one equal to the total is a valid place with nothing
  // left: it answers with an empty chunk and no next offset.
  EXPECT_EQ(outcome(page(big, last.page->total_bytes + 1)), "content offset must be a boundary within the content");
  auto at_total = page(big, last.page->total_bytes).value();
  EXPECT_TRUE(at_total.page->content.empty());
  EXPECT_FALSE(at_total.page->next_offset);

  // Followers stop before the one that would take the page over 256 KiB.
  uint64_t after_big = *first.next_record;
  auto followers = page(after_big).value();
  size_t used = followers.page->content.size();
  for (const auto& f : followers.following) used += dovek_formats::protobuf::encoded_size(f);
  EXPECT_LE(used, kFollowingBytes);
  ASSERT_TRUE(followers.next_record);
  // The cursor's own chunk counts too: six items of about 40,000 bytes make some 240,000, and a
  // seventh would pass 262,144. That leaves five followers beside the first item.
  EXPECT_EQ(followers.following.size(), 5u);
}

TEST_F(HistoryPagesTest, ExactChunkAndCursorEdges) {
  // Find the text length whose item encodes to exactly one chunk.
  size_t n = kChunkBytes - 40;
  uint64_t at = appended;
  while (dovek_formats::protobuf::encoded_size(*to_history_item(parse(goal_line("x", n)), at).value()) < kChunkBytes)
    ++n;
  // The loop stops at the first size that is not below a chunk; this makes sure it landed on the
  // exact size rather than stepping over it.
  ASSERT_EQ(dovek_formats::protobuf::encoded_size(*to_history_item(parse(goal_line("x", n)), at).value()), kChunkBytes);
  append_raw(goal_line("x", n) + goal_line("y", n + 1));
  auto exact = page(at).value();
  EXPECT_EQ(exact.page->content.size(), kChunkBytes);
  // An item that fills its chunk exactly is complete, so the client is not sent back for an empty
  // one.
  EXPECT_FALSE(exact.page->next_offset);
  uint64_t second = at + goal_line("x", n).size();
  auto over = page(second).value();
  EXPECT_EQ(over.page->next_offset, kChunkBytes);
  EXPECT_FALSE(over.next_record);  // the record after it is the end

  // The end of the transcript is a valid cursor: a client that has read everything can ask there
  // again and gets an empty page, not an error.
  auto end = page(size()).value();
  EXPECT_EQ(end.record, size());
  EXPECT_FALSE(end.page);
  EXPECT_TRUE(end.following.empty());
  EXPECT_FALSE(end.next_record);
  // In turn: inside a record, the header's start, inside the header, past the end. Offset 0 does
  // start a line, but the header is not a record and so is no valid cursor.
  for (uint64_t bad : {at + 1, uint64_t{0}, uint64_t{1}, size() + 1})
    EXPECT_EQ(outcome(page(bad)), "content offset must be a boundary within the content") << bad;
}

// Comparing encoded bytes covers the whole reply, including fields a test does not name. Failures
// are turned into text as well, so two reads that fail alike compare equal.
std::string encoded_page(const std::expected<HistoryPage, ReadError>& page) {
  return page ? dovek_formats::protobuf::encode(*page) : "error: " + page.error().message();
}

// A client reading records of many chunks, page after page: the pages from the item kept between
// them are those read anew, and the item is let go once its last chunk was sent.
TEST_F(HistoryPagesTest, PagesOfAKeptItemAreThoseReadAnew) {
  // The sizes keep each large record from being sent as a follower: the last chunk of "big" leaves
  // about 38,000 bytes in use, and 250,000 more would pass the 262,144 limit. "bigger" thus gets a
  // cursor, and chunks, of its own.
  append_raw(goal_line("a", 10) + goal_line("big", 300000, 'B') + goal_line("b", 10) +
             goal_line("bigger", 250000, 'C') + goal_line("c", 10));
  const uint64_t big = appended + goal_line("a", 10).size();
  // The fill is left at its default here, as only the length matters.
  const uint64_t bigger = big + goal_line("big", 300000).size() + goal_line("b", 10).size();
  auto kept = std::make_shared<KeptItem>();
  std::optional<uint64_t> record;
  uint64_t offset = 0;
  std::vector<std::pair<uint64_t, uint64_t>> kept_at;  // the record kept after each page, and its offset
  for (;;) {
    auto p = page(record, offset, kept);
    ASSERT_EQ(encoded_page(p), encoded_page(page(record, offset))) << record.value_or(0) << " at " << offset;
    // Looked at after the page was answered, so the pair holds the offset just served and not the
    // next one.
    if (auto item = kept->get()) kept_at.emplace_back(item->record, offset);
    if (p->page && p->page->next_offset) {
      record = p->record;
      offset = *p->page->next_offset;
      continue;
    }
    if (!p->next_record) break;
    record = p->next_record;
    offset = 0;
  }
  // 300,000 bytes make five chunks and 250,000 four; the item is kept after all but the last.
  ASSERT_EQ(kept_at.size(), 4u + 3u);
  // The first four pairs are "big" at 0, 65536, 131072 and 196608; the other three are "bigger" at
  // 0, 65536 and 131072.
  for (size_t k = 0; k < kept_at.size(); ++k)
    EXPECT_EQ(kept_at[k], std::make_pair(k < 4 ? big : bigger, (k < 4 ? k : k - 4) * kChunkBytes)) << k;
  EXPECT_FALSE(kept->get());
  // A chunk asked for again, and one past the end, are answered as without the item.
  ASSERT_TRUE(page(big, 0, kept));
  // Asks for the second chunk, then goes back to the first, then takes two offsets beyond the
  // item: 5 chunks are 327,680 bytes, more than its roughly 300,000. The kept path must refuse
  // those just as the plain one does.
  for (uint64_t at : {kChunkBytes, uint64_t{0}, 5 * kChunkBytes, uint64_t{400000}})
    EXPECT_EQ(encoded_page(page(big, at, kept)), encoded_page(page(big, at))) << at;
}

// The kept item is left where its record is no longer what the client's last page read: the
// transcript cut back and another line written in its place, the transcript replaced by a file
// whose record differs only in its middle, the snapshot ending before the record's end, a record
// whose showing depends on the line after it.
TEST_F(HistoryPagesTest, AKeptItemIsLeftWhereItsRecordChanged) {
  // The command is long enough to need more than one chunk; otherwise there would be no second
  // page to compare.
  const std::string shell_run = std::string(R"({"turn_id":"s",)") + std::string(kTs) +
                                R"(,"kind":"user_shell","data":{"command":")" + std::string(100000, 'l') +
                                R"(","output":"a","status":"incomplete"}})"
                                "\n";
  struct Case {
    const char* name;
    std::string line;
    // Run between the first page and the second.
    std::function<void()> change;
    // Counted from the start of the record, not of the file.
    std::optional<uint64_t> bound{};
  };
  const std::string old_line = goal_line("old", 200000, 'o');
  const Case cases[] = {
      {"cut back and written anew", old_line,
       [&] {
         // Both lines have the same length and the file stays the same one, so device, inode,
         // offset and end all still match. Only the bytes at the line's ends tell the two apart.
         std::filesystem::resize_file(path(), appended);
         append_raw(goal_line("new", 200000, 'n'));
       }},
      {"replaced by another file", old_line,
       [&] {
         std::string text;
         {
           std::ifstream in(path(), std::ios::binary);
           text.assign(std::istreambuf_iterator<char>(in), {});
         }
         // A single byte in the middle: the length and the line's ends stay as they were, so only
         // the new file's inode gives the change away.
         text[appended + old_line.size() / 2] = 'x';
         const auto next = path().string() + ".next";
         // The unnamed stream is closed at the end of this statement, so the bytes are written out
         // before the rename puts the file in place.
         std::ofstream(next, std::ios::binary) << text;
         std::filesystem::rename(next, path());
       }},
      {"bounded before its end", old_line, [] {}, uint64_t{100}},
      {"waiting for its outcome", shell_run, [&] { append_raw(shell_line("s", "completed")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::resize_file(path(), appended);
    append_raw(c.line);
    auto kept = std::make_shared<KeptItem>();
    auto first = page(appended, 0, kept);
    ASSERT_TRUE(first && first->page && first->page->next_offset);
    // The shell run is not kept even though it has more chunks: a line appended later can take it
    // out of the history.
    EXPECT_EQ(kept->get() != nullptr, c.line == old_line);
    const auto before = encoded_page(page(appended, kChunkBytes));
    c.change();
    // Asks for the second chunk; a null `slot` reads it without anything kept.
    auto read = [&](const std::shared_ptr<KeptItem>& slot) {
      return read_history({.transcript = path(),
                           .session_id = id(),
                           .account_id = "acct",
                           .record = appended,
                           .offset = kChunkBytes,
                           .bounded = c.bound.has_value(),
                           .end = c.bound ? appended + *c.bound : 0,
                           .kept = slot});
    };
    const auto anew = encoded_page(read(nullptr));
    // Guards the test itself: if the change left the answer as it was, a stale kept item would
    // pass the comparison below.
    EXPECT_NE(anew, before);
    EXPECT_EQ(encoded_page(read(kept)), anew);
  }
}

TEST_F(HistoryPagesTest, UnfinishedShellRunIsShownOnlyByItsOutcome) {
  // The first two lines share a turn, so the outcome replaces the unfinished run. The last has
  // nothing after it and stands for itself.
  append_raw(shell_line("s", "incomplete") + shell_line("s", "completed") + shell_line("u", "incomplete"));
  auto p = page(std::nullopt).value();
  ASSERT_FALSE(p.page);  // the record at the cursor has no history form
  ASSERT_EQ(p.following.size(), 2u);
  EXPECT_EQ(p.following[0].user_shell_execution()->status, v1::UserShellStatus::Completed);
  EXPECT_EQ(p.following[1].user_shell_execution()->status,
            v1::UserShellStatus::Failed);  // nothing followed: shown as failed

  auto native =
      session_history::read({.state_dir = state_root(), .account_id = "acct", .session_id = id(), .cwd = "/work"})
          .value();
  // The native reader does not fold the pair: all three shell lines come back as items.
  EXPECT_EQ(native.items.size(), 3u);
}

TEST_F(HistoryPagesTest, SnapshotEndsAtATornLineAndAtTheBound) {
  // With `end` just after "a", the line "b" is outside the snapshot although it is in the file.
  append_raw(goal_line("a", 5) + goal_line("b", 5));
  uint64_t one = appended + goal_line("a", 5).size();
  auto bounded =
      read_history({.transcript = path(), .session_id = id(), .account_id = "acct", .bounded = true, .end = one})
          .value();
  EXPECT_FALSE(bounded.page);
  EXPECT_EQ(bounded.following.size(), 1u);
  // Twenty bytes and no line feed, as when a write was cut short. The reader ends the snapshot
  // before them: no error, no item, and no next record pointing at them.
  append_raw(goal_line("c", 5).substr(0, 20));
  auto torn = page(std::nullopt).value();
  EXPECT_EQ(torn.following.size(), 2u);
  EXPECT_FALSE(torn.next_record);
  EXPECT_EQ(outcome(read_history({.transcript = path(), .session_id = id(), .account_id = "other"})),
            "invalid persisted session data: session account mismatch");
}

TEST(HistoryPages, TranscriptWithoutACompleteHeader) {
  dovek_testing::TempDir dir;
  // An empty file, and one whose header has no line feed yet. Both read as a session with no
  // records, not as a failure, but there is then no cursor or chunk offset other than the default
  // that is valid.
  for (std::string bytes : {std::string(), std::string(R"({"ts":"2024)")}) {
    std::ofstream(dir.path() / "t.jsonl", std::ios::binary) << bytes;
    ReadRequest r{.transcript = dir.path() / "t.jsonl", .session_id = "s", .account_id = "acct"};
    auto empty = read_history(r).value();
    EXPECT_EQ(empty.record, 0u);
    EXPECT_FALSE(empty.page);
    EXPECT_FALSE(empty.next_record);
    r.offset = 3;
    EXPECT_EQ(outcome(read_history(r)), "content offset must be a boundary within the content");
    r.offset = 0;
    r.record = 10;
    EXPECT_EQ(outcome(read_history(r)), "content offset must be a boundary within the content");
  }
}

TEST_F(HistoryPagesTest, NativePagesCheckTheFolderAndStopAtSixtyFourLines) {
  std::string lines;
  // Even lines have an item, odd ones do not, so the test can tell a limit on lines from a limit
  // on items.
  for (int i = 0; i < 70; ++i) lines += (i % 2 ? std::string(kModelChanged) : goal_line("g", 3));
  append_raw(lines);
  session_history::Request r{.state_dir = state_root(), .account_id = "acct", .session_id = id(), .cwd = "work"};
  struct Case {
    std::string cwd;
    std::string expected;
  } cases[] = {
      {"work", "invalid persisted session data: invalid history identity"},
      {"", "invalid persisted session data: invalid history identity"},
      {"/other", "invalid persisted session data: history identity mismatch"},
      {"/work/", "ok"},
      {"//work/./", "ok"},
  };
  for (const auto& c : cases) {
    r.cwd = c.cwd;
    EXPECT_EQ(outcome(session_history::read(r)), c.expected) << c.cwd;
  }
  r.cwd = "/work";
  auto first = session_history::read(r).value();
  // The 64 lines are the set-up's record and the first 63 appended here, numbers 0 to 62, of which
  // 32 are even. Seven lines are left for the second page.
  EXPECT_EQ(first.items.size(), 32u);  // 64 lines, half of them with no history form
  EXPECT_EQ(first.model, "m2");
  ASSERT_TRUE(first.next_record);
  r.record = first.next_record;
  auto second = session_history::read(r).value();
  EXPECT_FALSE(second.next_record);
  EXPECT_EQ(second.model, "m2");
  // One byte into a record, so not just after a line feed.
  r.record = *first.next_record + 1;
  EXPECT_EQ(outcome(session_history::read(r)), "content offset must be a boundary within the content");
}

// The folders are compared as paths: a header folder without its leading slash names another
// folder than the caller's absolute one.
TEST_F(HistoryPagesTest, NativePagesRefuseARelativeHeaderFolder) {
  std::string text = dovek_testing::read_file(path());
  const size_t at = text.find(R"("cwd":"/work")");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of the text searched for. The new text is one byte shorter, so each later
  // record moves; the file is rewritten whole and read from its start, not from `appended`.
  text.replace(at, 13, R"("cwd":"work")");
  std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
  session_history::Request r{.state_dir = state_root(), .account_id = "acct", .session_id = id(), .cwd = "/work"};
  EXPECT_EQ(outcome(session_history::read(r)), "invalid persisted session data: history identity mismatch");
}

// The server reads a saved history with the session store's one decoder: where descriptions of
// the format disagree, its decisions hold here too.
TEST_F(HistoryPagesTest, TranscriptDecodingDecisions) {
  for (const auto& row : dovek_session_store::format::decoding_testing::decoding_rows()) {
    if (row.header) continue;  // this transcript has its header
    std::filesystem::resize_file(path(), appended);
    // The line feed makes the row a complete line; without it the row would be left out as torn
    // and never decoded.
    append_raw(row.text + "\n");
    // The cursor stays at the set-up's record, so the row is read as a follower, and a follower
    // that does not decode fails the whole page.
    auto got = page(std::nullopt);
    EXPECT_EQ(got.has_value(), row.decodes) << row.name << ": " << (got ? "" : outcome(got));
    if (!got) {
      EXPECT_EQ(outcome(got), "malformed persisted JSON") << row.name;
    }
  }
}

}  // namespace
}  // namespace dovek_app_server::history
