/*
 * Saves a reply either as an assistant item or, when it has an external item id, as an external
 * text record. Both public methods go through append_reply, which clears the rollback point, finds
 * the linked images, writes the line and returns the images with the line's offset.
 */
#include "session-store/linked_images.h"
#include "session-store/writer.h"

namespace dovek_session_store::writer {

namespace {
using format::ItemKind;
using format::SessionItem;
}  // namespace

// The two pointers may be null only when an external id is given, as the assistant branch
// dereferences both. The external branch stores neither them nor stopped_early.
std::expected<ReplyAppend, StorageError> SessionWriter::append_reply(
    std::optional<std::string> external_item_id, std::string_view text,
    const std::vector<content::ReasoningMeta>* reasoning, const std::vector<format::PersistedToolCall>* tool_calls,
    bool stopped_early) {
  if (auto r = materialize(); !r) return std::unexpected(std::move(r.error()));
  // Once a reply is being saved, the turn can no longer be rolled back, even if a later step here
  // fails.
  rollback_len_.reset();
  ReplyAppend out;
  // Scanned before the write, because the record itself carries the links. The caller gets the
  // same list.
  out.linked_images = linked_images::extract_linked_images(linked_images::ScanContext{path_, cwd_, spool_dir_}, text);
  auto fd = materialized_file();
  if (!fd) return std::unexpected(StorageError(fd.error()));
  auto offset = dovek_fs::file::file_size(*fd);
  if (!offset) return std::unexpected(StorageError(offset.error()));
  out.offset = *offset;
  SessionItem item;
  if (external_item_id) {
    item = SessionItem::make<ItemKind::External>(
        format::Record{format::Record::Text{std::move(*external_item_id), std::string(text), out.linked_images}});
  } else {
    format::AssistantItem a;
    a.text = std::string(text);
    a.linked_images = out.linked_images;
    a.stopped_early = stopped_early;
    a.tool_calls = *tool_calls;
    a.reasoning = *reasoning;
    item = SessionItem::make<ItemKind::Assistant>(std::move(a));
  }
  if (auto r = write_record(dovek_formats::Timestamp::now(), std::move(item)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Where the line did start: a torn line another run left at the end was settled first.
  out.offset = last_start_;
  return out;
}

std::expected<ReplyAppend, StorageError> SessionWriter::append_assistant(
    std::string_view text, const std::vector<content::ReasoningMeta>& reasoning,
    const std::vector<format::PersistedToolCall>& tool_calls, bool stopped_early) {
  return append_reply(/*external_item_id=*/std::nullopt, text, &reasoning, &tool_calls, stopped_early);
}

std::expected<ReplyAppend, StorageError> SessionWriter::append_external_reply(std::string item_id,
                                                                              std::string_view text) {
  return append_reply(std::move(item_id), text, /*reasoning=*/nullptr, /*tool_calls=*/nullptr, /*stopped_early=*/false);
}

}  // namespace dovek_session_store::writer
