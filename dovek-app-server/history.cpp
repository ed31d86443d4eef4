/*
 * Turns a session's stored transcript lines into pages of wire items. One reader splits the item
 * at the cursor into chunks and fills the rest of the page with small items after it; the other
 * returns whole items, a limited number of lines at a time. Both name a record by the byte offset
 * of its line and share the same conversion from line to item. The buffered reader's position is
 * shared state: helpers that move it must leave it where the next read is to start.
 */
#include "dovek-app-server/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "dovek-app-server/jsonl.h"
#include "dovek-app-server/protocol/conversions.h"
#include "dovek-app-server/saved_canvases.h"
#include "dovek-core/user_shell.h"
#include "formats/protobuf.h"
#include "fs/file.h"
#include "fs/path.h"
#include "session-store/read/snapshot.h"
#include "text/utf8.h"

namespace dovek_app_server::history {

namespace v1 = dovek_protocol::v1;
namespace fmt = dovek_session_store::format;
using fmt::ItemKind;
using fmt::SessionLine;

namespace {

// Attachment indexes are 32 bits wide on the wire, so a larger one cannot be referred to.
constexpr uint64_t kMaxIndex = std::numeric_limits<uint32_t>::max();

bool is_image_mime(std::string_view mime) {
  return mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" || mime == "image/webp";
}

v1::AttachedFile make_attachment(const fmt::PersistedImage& stored, uint64_t record, uint32_t index) {
  v1::AttachedFile out;
  out.name = stored.name ? *stored.name : (is_image_mime(stored.mime) ? "image" : "document");
  out.media_type = stored.mime;
  out.size = stored.byte_size;
  // The record offset and index say where the attachment stands in the transcript, so they must be
  // counted in the same way wherever a reference is resolved.
  out.source = v1::SessionAttachmentRef{.record = record, .index = index, .sha256 = stored.sha256};
  return out;
}

// The shown part of a tool's output, and what the client needs to know of the rest.
void fill_tool_content(v1::ToolResult& out, const std::string& content, bool spooled, uint64_t spooled_total,
                       uint8_t hidden_suffix_lines) {
  out.content = std::string(dovek_text::utf8_prefix(content, kToolContentBytes));
  // For spooled output the stored text is not the whole, so the total comes from the spool and the
  // result counts as truncated even when the text fits the limit.
  out.total_bytes = spooled ? spooled_total : content.size();
  out.truncated = spooled || content.size() > kToolContentBytes;
  // The hidden lines are counted from the end of the text. Once that end is cut off the count
  // would hide lines meant to be seen, so it becomes 0.
  out.ui_hidden_suffix_lines = content.size() <= kToolContentBytes ? hidden_suffix_lines : 0;
}

// Converts the event kinds that have something to show and gives none for the others. The item
// arrives with its turn id and time already set.
[[nodiscard]] std::expected<std::optional<v1::HistoryItem>, ReadError> external_item(const fmt::Record& record,
                                                                                     v1::HistoryItem item,
                                                                                     uint64_t offset) {
  using R = fmt::Record;
  if (const auto* user = std::get_if<R::User>(&record.event)) {
    item.set_user_message().text = user->text;
  } else if (const auto* text = std::get_if<R::Text>(&record.event)) {
    auto& m = item.set_assistant_message();
    m.text = text->text;
    m.linked_images = attachment_kind(text->linked_images, /*with_attachments=*/true, offset);
  } else if (const auto* started = std::get_if<R::ToolStarted>(&record.event)) {
    item.set_assistant_message().tool_calls.push_back(
        v1::ToolCall{.call_id = started->item_id, .name = started->name, .arguments_json = started->arguments.dump()});
  } else if (const auto* done = std::get_if<R::ToolCompleted>(&record.event)) {
    auto& r = item.set_tool_result();
    r.call_id = done->item_id;
    r.success = done->success;
    fill_tool_content(r, done->output, done->spool.has_value(), done->spool ? done->spool->total_bytes : 0, 0);
  } else if (const auto* ended = std::get_if<R::TurnEnded>(&record.event)) {
    auto& o = item.set_turn_outcome();
    // Wire enum values lie one above the stored ones: stored 0 becomes 1. The other casts with + 1
    // in this code rest on the same rule, so both enums must keep the same order, and a value
    // added to one needs its match in the other.
    o.status = static_cast<v1::TurnOutcomeStatus>(static_cast<int32_t>(ended->outcome) + 1);
    o.error = ended->error.value_or("");
  } else {
    return std::nullopt;
  }
  return std::optional<v1::HistoryItem>(std::move(item));
}

}  // namespace

// A state that is neither running nor exited leaves the wire state unset.
v1::ShellCommand shell_command_to_wire(const dovek_session_store::shell_command::ShellCommand& c) {
  v1::ShellCommand out;
  out.command = c.command;
  if (const auto* running = std::get_if<dovek_session_store::shell_command::ShellRunning>(&c.state.value)) {
    out.set_running() = running->process_id;
  } else if (const auto* exited = std::get_if<dovek_session_store::shell_command::ShellExited>(&c.state.value)) {
    out.set_exited().code = exited->code;
  }
  return out;
}

v1::UserShellExecution user_shell_to_wire(const fmt::UserShellExecution& e) {
  v1::UserShellExecution out;
  out.command = e.command;
  out.output = dovek_core::user_shell::truncate_middle(e.output, kToolContentBytes);
  // The cut is recognised by the changed length, since the truncation returns only the text.
  out.truncated = out.output.size() != e.output.size();
  switch (e.status) {
    case fmt::UserShellStatus::Completed:
      out.status = v1::UserShellStatus::Completed;
      break;
    case fmt::UserShellStatus::Incomplete:  // a run that never recorded its end counts as failed
    case fmt::UserShellStatus::Failed:
      out.status = v1::UserShellStatus::Failed;
      break;
    case fmt::UserShellStatus::Cancelled:
      out.status = v1::UserShellStatus::Cancelled;
      break;
    case fmt::UserShellStatus::TimedOut:
      out.status = v1::UserShellStatus::TimedOut;
      break;
  }
  out.exit_code = e.exit_code;
  return out;
}

std::expected<v1::AttachedFile, ReadError> attachment(const fmt::PersistedImage& stored, uint64_t record,
                                                      uint64_t index) {
  // An index that does not fit is an error here, so a user message or tool result is never sent
  // with part of its attachments missing. Linked images instead leave the attachment out and keep
  // the link.
  if (index > kMaxIndex) return std::unexpected(ReadError::invalid_data("too many attachments"));
  return make_attachment(stored, record, static_cast<uint32_t>(index));
}

std::expected<std::vector<v1::AttachedFile>, ReadError> attachments(const std::vector<fmt::PersistedImage>& stored,
                                                                    uint64_t record) {
  std::vector<v1::AttachedFile> out;
  out.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    auto one = attachment(stored[i], record, i);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

std::vector<v1::LinkedImage> attachment_kind(const std::vector<fmt::LinkedImage>& images, bool with_attachments,
                                             uint64_t record) {
  std::vector<v1::LinkedImage> out;
  out.reserve(images.size());
  // Linked images own the indexes from 0 up to their count, and collection items are numbered on
  // from there across all images. With two images whose collections hold three items and one, the
  // images are 0 and 1, the first collection 2 to 4 and the second 5.
  uint64_t next_item_index = images.size();
  for (size_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    v1::LinkedImage wire;
    wire.href = image.href;
    if (with_attachments && image.image && i <= kMaxIndex)
      wire.attachment = make_attachment(*image.image, record, static_cast<uint32_t>(i));
    if (image.collection) {
      v1::ImageCollection collection;
      collection.kind = static_cast<v1::ImageCollectionKind>(static_cast<int32_t>(image.collection->kind) + 1);
      for (const auto& item : image.collection->items) {
        v1::ImageCollectionItem wire_item;
        wire_item.caption = item.caption;
        // Counted up even when no attachment is written, so the numbers of later items do not
        // depend on what was left out.
        uint64_t index = next_item_index++;
        if (with_attachments && index <= kMaxIndex)
          wire_item.attachment = make_attachment(item.image, record, static_cast<uint32_t>(index));
        collection.items.push_back(std::move(wire_item));
      }
      wire.collection = std::move(collection);
    }
    out.push_back(std::move(wire));
  }
  return out;
}

v1::PeerMessage peer_message(const dovek_session_store::root_agents::mailbox::RootMessageTurn& turn) {
  return v1::PeerMessage{.sender_session_id = turn.sender_session_id,
                         .kind = static_cast<v1::PeerMessageKind>(static_cast<int32_t>(turn.kind) + 1),
                         .body = turn.body};
}

// Looks only at the kind of the second line. The caller must already know that the first is a
// shell run or credential fill still without its outcome. Lines without a turn id never match.
bool superseded_by(const SessionLine& first, const SessionLine& next) {
  if (!first.turn_id || !next.turn_id || *first.turn_id != *next.turn_id) return false;
  auto kind = next.item.kind();
  return kind == ItemKind::UserShell || kind == ItemKind::BrowserCredentialFill;
}

// Gives none for a line with nothing to show and an error for one that cannot stand here. `record`
// is the line's byte offset; it ends up in attachment references and in the substitute turn id.
std::expected<std::optional<v1::HistoryItem>, ReadError> to_history_item(const SessionLine& line, uint64_t record) {
  v1::HistoryItem item;
  // The offset of a line stays the same from one read to the next, so the substitute id does too:
  // a line at 5120 is always "record-5120".
  item.turn_id = line.turn_id ? *line.turn_id : "record-" + std::to_string(record);
  // Times before 1970 become 0. Cast directly, -1 would turn into 18446744073709551615.
  item.created_at_unix_ms = static_cast<uint64_t>(std::max<int64_t>(line.ts.unix_ms(), 0));
  const auto& data = line.item;
  switch (data.kind()) {
    case ItemKind::User: {
      const auto& user = data.get<ItemKind::User>();
      auto& m = item.set_user_message();
      m.text = user.text;
      auto files = attachments(user.images, record);
      if (!files) return std::unexpected(std::move(files.error()));
      m.attachments = std::move(*files);
      break;
    }
    case ItemKind::Assistant: {
      const auto& reply = data.get<ItemKind::Assistant>();
      auto& m = item.set_assistant_message();
      m.text = reply.text;
      // Text and summary parts of all blocks go into one flat list in stored order; parts of other
      // kinds are passed over.
      for (const auto& block : reply.reasoning) {
        for (const auto& part : block.content) {
          if (const auto* text = std::get_if<dovek_session_store::content::ReasoningPart::Text>(&part.value)) {
            m.reasoning.push_back(text->text);
          } else if (const auto* summary =
                         std::get_if<dovek_session_store::content::ReasoningPart::Summary>(&part.value)) {
            m.reasoning.push_back(summary->text);
          }
        }
      }
      for (const auto& call : reply.tool_calls) {
        m.tool_calls.push_back(
            v1::ToolCall{.call_id = call.call_id,
                         .name = call.name,
                         .arguments_json = call.arguments.dump(),
                         .surface = static_cast<v1::ToolSurface>(static_cast<int32_t>(call.surface) + 1)});
      }
      m.linked_images = attachment_kind(reply.linked_images, /*with_attachments=*/true, record);
      m.stopped_early = reply.stopped_early;
      break;
    }
    case ItemKind::ToolResult: {
      const auto& result = data.get<ItemKind::ToolResult>();
      auto& r = item.set_tool_result();
      r.call_id = result.call_id;
      fill_tool_content(r, result.content, result.spool.has_value(), result.spool ? result.spool->total_bytes : 0,
                        result.ui_hidden_suffix_lines);
      auto files = attachments(result.images, record);
      if (!files) return std::unexpected(std::move(files.error()));
      r.attachments = std::move(*files);
      if (result.shell_command) r.shell_command = shell_command_to_wire(*result.shell_command);
      r.success = !result.is_error;
      break;
    }
    case ItemKind::UserShell:
      item.set_user_shell_execution() = user_shell_to_wire(data.get<ItemKind::UserShell>());
      break;
    case ItemKind::RootMessageTurn:
      item.set_peer_message() = peer_message(data.get<ItemKind::RootMessageTurn>());
      break;
    case ItemKind::GoalTurn:
      item.set_goal_turn().text = data.get<ItemKind::GoalTurn>().text;
      break;
    case ItemKind::AutomationTurn: {
      const auto& turn = data.get<ItemKind::AutomationTurn>();
      item.set_automation_turn() = v1::AutomationTurn{.automation_id = turn.automation_id, .prompt = turn.text};
      break;
    }
    case ItemKind::TaskNotification: {
      const auto& note = data.get<ItemKind::TaskNotification>();
      item.set_cloud_task_result() = v1::CloudTaskResult{
          .task_id = note.task_id, .kind = static_cast<v1::CloudTaskKind>(static_cast<int32_t>(note.task) + 1)};
      break;
    }
    case ItemKind::Usage: {
      item.set_session_usage() = protocol::session_usage(data.get<ItemKind::Usage>());
      break;
    }
    case ItemKind::BrowserCredentialFill: {
      const auto& fill = data.get<ItemKind::BrowserCredentialFill>();
      item.set_browser_credential_fill() = v1::BrowserCredentialFill{
          .source_call_id = fill.source_call_id,
          .origin = fill.origin,
          .status = static_cast<v1::CredentialFillStatus>(static_cast<int32_t>(fill.status) + 1),
          .filled_fields = static_cast<int32_t>(fill.filled_fields)};
      break;
    }
    case ItemKind::Canvas:
      item.set_canvas_reference() = canvas::to_wire(data.get<ItemKind::Canvas>());
      break;
    case ItemKind::External:
      return external_item(data.get<ItemKind::External>(), std::move(item), record);
    // Paging starts behind the header, so a header met here is a second one and the transcript is
    // not well formed.
    case ItemKind::Meta:
      return std::unexpected(ReadError::invalid_data("unexpected repeated session header"));
    // Model changes land here too: they are not shown as items, and the line-based reader picks
    // them up itself.
    default:
      return std::nullopt;
  }
  return std::optional<v1::HistoryItem>(std::move(item));
}

namespace {

// One record read for a page: the end of the snapshot, a record with nothing to show, or an item;
// and whether what it shows depends on the line after it.
struct Record {
  bool end = false;
  uint64_t offset = 0;
  std::optional<v1::HistoryItem> item;
  bool looked_ahead = false;
};

// Shell runs and credential fills may be written once when they start and again when they end.
// Only the unfinished form needs a look at the line that follows.
bool waits_for_outcome(const SessionLine& line) {
  if (const auto* shell = line.item.get_if<ItemKind::UserShell>())
    return shell->status == fmt::UserShellStatus::Incomplete;
  if (const auto* fill = line.item.get_if<ItemKind::BrowserCredentialFill>())
    return fill->status == fmt::CredentialFillStatus::Pending;
  return false;
}

[[nodiscard]] std::expected<Record, ReadError> read_record(dovek_fs::buffered::BufferedReader& reader,
                                                           std::string& buffer) {
  // Taken before the line is read, so the offset can serve as the cursor of a later page.
  Record out{.offset = reader.position()};
  auto line = jsonl::read_line_within(reader, buffer);
  if (!line) return std::unexpected(std::move(line.error()));
  if (!*line) {
    out.end = true;
    return out;
  }
  if (waits_for_outcome(**line)) {
    out.looked_ahead = true;
    uint64_t after = reader.position();
    // A separate buffer leaves the bytes of the first line untouched while it is still needed.
    std::string ahead;
    auto next = jsonl::read_line_within(reader, ahead);
    // Must come before either outcome is handled. Without it the line looked at would be skipped,
    // and with it the outcome that replaces this record.
    reader.seek(after);
    // A look-ahead that cannot be read shows the first line as it is; the next read meets the
    // same failure in its turn.
    if (next && *next && superseded_by(**line, **next)) return out;
  }
  auto item = to_history_item(**line, out.offset);
  if (!item) return std::unexpected(std::move(item.error()));
  out.item = std::move(*item);
  return out;
}

constexpr uint64_t kEndBytes = 4096;

// The first and last bytes of the line [record, end): all of a short one.
[[nodiscard]] std::expected<std::string, ReadError> line_ends(dovek_fs::buffered::BufferedReader& reader,
                                                              uint64_t record, uint64_t end) {
  // `end` must not lie before `record`, or the subtraction wraps. A line of 5000 bytes gives a
  // head of 4096 and a tail of 904, which is all of it; one of 10000 gives 4096 from each end.
  const uint64_t head = std::min(end - record, kEndBytes);
  const uint64_t tail = std::min(end - record - head, kEndBytes);
  std::string out(static_cast<size_t>(head + tail), '\0');
  reader.seek(record);
  if (auto r = reader.read_exact(out.data(), static_cast<size_t>(head)); !r)
    return std::unexpected(ReadError(r.error()));
  // Leaves the reader at `end`, or somewhere in between after a failure, so each caller seeks
  // again.
  reader.seek(end - tail);
  if (auto r = reader.read_exact(out.data() + head, static_cast<size_t>(tail)); !r)
    return std::unexpected(ReadError(r.error()));
  return out;
}

// The client's kept item when it is the record at `cursor` as the snapshot holds it; none otherwise.
[[nodiscard]] std::expected<std::shared_ptr<const KeptItem::Item>, ReadError> kept_item(
    const KeptItem* kept, dovek_session_store::read::snapshot::SessionSnapshot& snapshot, uint64_t cursor) {
  std::shared_ptr<const KeptItem::Item> item = kept ? kept->get() : nullptr;
  // A request may be bounded to a shorter snapshot than the one the item was kept from, so the
  // item must also end within this one.
  if (!item || item->record != cursor || item->end > snapshot.len) return nullptr;
  // Device and inode tell whether the transcript is still the same file. One replaced under the
  // same path may have another record at this offset.
  auto st = dovek_fs::file::status(snapshot.transcript.file);
  if (!st || static_cast<uint64_t>(st->st_dev) != item->device || static_cast<uint64_t>(st->st_ino) != item->inode)
    return nullptr;
  auto ends = line_ends(snapshot.transcript.reader, cursor, item->end);
  // Done before the results are looked at: when the ends differ, the caller reads the record
  // afresh and needs the reader at the cursor. The earlier returns have not moved it.
  snapshot.transcript.reader.seek(cursor);
  if (!ends) return std::unexpected(std::move(ends.error()));
  if (*ends != item->ends) return nullptr;
  return item;
}

// Keeps `item`, the record read from `cursor` on, for the client's next page; the reader is left
// after the record.
void keep_item(KeptItem& kept, dovek_session_store::read::snapshot::SessionSnapshot& snapshot,
               std::shared_ptr<KeptItem::Item> item) {
  auto st = dovek_fs::file::status(snapshot.transcript.file);
  auto ends = line_ends(snapshot.transcript.reader, item->record, item->end);
  snapshot.transcript.reader.seek(item->end);
  // Failing to keep an item does not fail the page. The current request still uses the item, and
  // the next one reads the record again.
  if (!st || !ends) return;
  item->device = static_cast<uint64_t>(st->st_dev);
  item->inode = static_cast<uint64_t>(st->st_ino);
  item->ends = std::move(*ends);
  // Handed over last, once all fields are filled in; from then on it is only reached as const.
  kept.keep(std::move(item));
}

}  // namespace

// A page starts at a record and a byte offset into that record's encoded item. While the item has
// more chunks, the client asks again with the same record and `next_offset`; after the last chunk
// it goes on at `next_record`. A page with neither has reached the end of the snapshot.
std::expected<HistoryPage, ReadError> read_history(const ReadRequest& request) {
  std::optional<uint64_t> limit;
  if (request.bounded) limit = request.end;
  auto opened = dovek_session_store::read::snapshot::open_snapshot(request.transcript, request.session_id,
                                                                   request.account_id, limit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  HistoryPage page;
  if (!*opened) {
    // With no snapshot to read, only a request from the very start makes sense and gets an empty
    // page. A cursor into it cannot be valid.
    if (request.record || request.offset != 0) return std::unexpected(ReadError::invalid_offset());
    return page;
  }
  auto& snapshot = **opened;
  auto& reader = snapshot.transcript.reader;
  uint64_t cursor = request.record.value_or(snapshot.header_len);
  // Besides checking the cursor, this leaves the reader exactly on it, because the one byte it
  // reads is the one before. The reads below rely on that.
  if (auto at = session_history::read_at(reader, cursor, snapshot.header_len, snapshot.len); !at)
    return std::unexpected(std::move(at.error()));
  page.record = cursor;

  std::string buffer;
  // The record at the cursor: the item the client's last page kept of it, or read and encoded.
  auto found = kept_item(request.kept.get(), snapshot, cursor);
  if (!found) return std::unexpected(std::move(found.error()));
  std::shared_ptr<const KeptItem::Item> item = std::move(*found);
  bool end_of_snapshot = false;
  if (item) {
    // A kept item is not parsed again, so the reader has to be moved past its line by hand.
    reader.seek(item->end);
  } else {
    auto first = read_record(reader, buffer);
    if (!first) return std::unexpected(std::move(first.error()));
    end_of_snapshot = first->end;
    if (first->item) {
      auto read = std::make_shared<KeptItem::Item>(KeptItem::Item{.record = cursor, .end = reader.position()});
      read->encoded = dovek_formats::protobuf::encode(*first->item);
      // An item that the next line may yet hide is read again for each page.
      const bool keep = request.kept && !first->looked_ahead && read->encoded.size() > kChunkBytes &&
                        request.offset + kChunkBytes < read->encoded.size();
      // Kept only while chunks remain after this one. An item of two and a half chunks is kept at
      // the first and second, but not at the third, which is its last.
      if (keep) keep_item(*request.kept, snapshot, read);
      item = std::move(read);
    }
  }
  uint64_t used = 0;
  if (item) {
    const std::string& encoded = item->encoded;
    // An offset equal to the size is allowed: it gives an empty last chunk, and the page goes on
    // with the items that follow.
    if (request.offset > encoded.size()) return std::unexpected(ReadError::invalid_offset());
    size_t from = static_cast<size_t>(request.offset);
    size_t to = std::min(encoded.size(), from + kChunkBytes);
    v1::BytesPage bytes{.content = encoded.substr(from, to - from), .total_bytes = encoded.size()};
    // The strict comparison avoids an empty extra chunk: for an item of exactly two chunks, the
    // second has no next offset.
    if (from + kChunkBytes < encoded.size()) bytes.next_offset = from + kChunkBytes;
    used = bytes.content.size();
    bool more_chunks = bytes.next_offset.has_value();
    page.page = std::move(bytes);
    // A page with an unfinished item carries nothing else. It already names the record after the
    // item, so the client knows where to go once the chunks are done.
    if (more_chunks) {
      if (item->end < snapshot.len) page.next_record = item->end;
      return page;
    }
    // This was the item's last chunk, so nothing more of it needs to be held for the client.
    if (request.kept) request.kept->forget(item);
  } else if (request.offset != 0) {
    // The record at the cursor shows nothing, or the snapshot ends there, so there are no bytes
    // for an offset to point into.
    return std::unexpected(ReadError::invalid_offset());
  }
  if (end_of_snapshot) return page;

  for (;;) {
    auto next = read_record(reader, buffer);
    if (!next) return std::unexpected(std::move(next.error()));
    if (next->end) return page;
    // A hidden record takes up no room, and the page simply goes on behind it.
    if (!next->item) continue;
    size_t size = dovek_formats::protobuf::encoded_size(*next->item);
    // An item that does not fit becomes the cursor of the next page, where it is sent in chunks if
    // need be. So an item larger than the whole limit still gets through, even when this page ends
    // up with nothing but `next_record`.
    if (used + size > kFollowingBytes) {
      page.next_record = next->offset;
      return page;
    }
    used += size;
    page.following.push_back(std::move(*next->item));
  }
}

}  // namespace dovek_app_server::history

namespace dovek_app_server::session_history {

namespace v1 = dovek_protocol::v1;
namespace fmt = dovek_session_store::format;

std::expected<void, ReadError> read_at(dovek_fs::buffered::BufferedReader& reader, uint64_t offset,
                                       uint64_t content_start, uint64_t end) {
  // Zero is refused first because the byte before it is read below and the subtraction would wrap.
  // The end itself is accepted, so a client that has read everything gets an empty page and no
  // error.
  if (offset == 0 || offset < content_start || offset > end) return std::unexpected(ReadError::invalid_offset());
  char before = 0;
  reader.seek(offset - 1);
  if (auto r = reader.read_exact(&before, 1); !r) return std::unexpected(ReadError(r.error()));
  // A record starts right after a newline. If the first line is "abc" and its newline, 4 is a
  // valid offset, while 2 would start in the middle of the line.
  if (before != '\n') return std::unexpected(ReadError::invalid_offset());
  return {};
}

std::expected<SessionHistoryPage, ReadError> read(const Request& request) {
  if (request.cwd.empty() || request.cwd.front() != '/')
    return std::unexpected(ReadError::invalid_data("invalid history identity"));
  std::string buffer;
  auto session =
      dovek_session_store::read::open_owned_session(request.state_dir, request.account_id, request.session_id, buffer);
  if (!session) return std::unexpected(std::move(session.error()));
  // The folder the client names must be the one in the session's header; the comparison goes by
  // path components, not by raw text.
  if (!dovek_fs::path::same_components(session->header.cwd, request.cwd))
    return std::unexpected(ReadError::invalid_data("history identity mismatch"));
  auto& reader = session->transcript.reader;
  auto length = dovek_fs::file::file_size(session->transcript.file.get());
  if (!length) return std::unexpected(ReadError(length.error()));
  uint64_t content_start = reader.position();
  uint64_t cursor = request.record.value_or(content_start);
  if (auto at = read_at(reader, cursor, content_start, *length); !at) return std::unexpected(std::move(at.error()));

  SessionHistoryPage page;
  // Only the first page starts from the header's model. Later pages report a model just when it
  // changes within them, so the client carries the last one forward.
  if (!request.record) page.model = session->header.model;
  size_t total = 0;
  // Both limits are tested before a line is read, so the item that crosses the byte limit is still
  // sent whole. Hidden lines count towards the line limit too: a page may hold few items or none
  // and still have a `next_record`.
  for (size_t lines = 0; lines < kPageLines && total < kPageBytes; ++lines) {
    uint64_t offset = reader.position();
    auto next = jsonl::next_line(reader, buffer);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    auto& line = *next;
    // The last change within the page wins.
    if (const auto* changed = line->item.get_if<fmt::ItemKind::ModelChanged>()) page.model = changed->model;
    // There is no look-ahead here, unlike in the chunked reader: an unfinished shell run and its
    // later result both appear, the first one as failed.
    auto item = history::to_history_item(*line, offset);
    if (!item) return std::unexpected(std::move(item.error()));
    if (*item) {
      total += dovek_formats::protobuf::encoded_size(**item);
      page.items.push_back(std::move(**item));
    }
  }
  // Set whenever bytes remain, whichever limit ended the loop; clients go by this and not by the
  // number of items.
  if (reader.position() < *length) page.next_record = reader.position();
  return page;
}

}  // namespace dovek_app_server::session_history
