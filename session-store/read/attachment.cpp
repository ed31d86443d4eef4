/*
 * Finds one image of one record and returns a slice of its bytes. The checks in read() go from the
 * outside in: request shape, session and account, workspace, record offset, position in the
 * record, digest and type, and only then the image bytes. No state is kept between pages, so each
 * call repeats the checks and reads the image again.
 */
#include "session-store/read/attachment.h"

#include <algorithm>
#include <vector>

#include "fs/path.h"
#include "session-store/attachment.h"
#include "session-store/image.h"

namespace dovek_session_store::read::attachment {

namespace {

using format::ItemKind;
using format::PersistedImage;

// Every linked image's own image, by position (a link without one holds a place), then the
// items of each linked collection in order.
std::vector<const PersistedImage*> linked(const std::vector<format::LinkedImage>& links) {
  std::vector<const PersistedImage*> out;
  for (const auto& l : links) out.push_back(l.image ? &*l.image : nullptr);
  for (const auto& l : links) {
    if (!l.collection) continue;
    for (const auto& item : l.collection->items) out.push_back(&item.image);
  }
  return out;
}

// The pointers borrow from the item, which must outlive the list. Kinds not handled here give an
// empty list, which read() turns into "not found".
std::vector<const PersistedImage*> attachments(const format::SessionItem& item) {
  std::vector<const PersistedImage*> out;
  auto all = [&](const std::vector<PersistedImage>& images) {
    for (const auto& i : images) out.push_back(&i);
  };
  switch (item.kind()) {
    case ItemKind::User:
      all(item.get<ItemKind::User>().images);
      break;
    case ItemKind::ToolResult:
      all(item.get<ItemKind::ToolResult>().images);
      break;
    case ItemKind::Assistant:
      return linked(item.get<ItemKind::Assistant>().linked_images);
    case ItemKind::External:
      if (const auto* text = std::get_if<format::Record::Text>(&item.get<ItemKind::External>().event)) {
        return linked(text->linked_images);
      }
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

std::expected<AttachmentPage, ReadError> read(const AttachmentReadRequest& request) {
  if (request.cwd.empty() || !request.cwd.native().starts_with('/') || request.sha256.size() != 64) {
    return std::unexpected(ReadError::invalid_data("invalid attachment identity"));
  }
  std::string buffer;
  auto session = open_owned_session(request.root, request.account_id, request.session_id, buffer);
  if (!session) return std::unexpected(std::move(session.error()));
  // Compares by components, so a request for "/work/" matches a header that says "/work".
  if (!dovek_fs::path::same_components(session->header.cwd, request.cwd)) {
    return std::unexpected(ReadError::invalid_data("attachment workspace mismatch"));
  }
  auto& reader = session->transcript.reader;
  auto size = dovek_fs::file::file_size(session->transcript.file.get());
  if (!size) return std::unexpected(ReadError(size.error()));
  // The reader stands just past the header here, so the header cannot be addressed and record - 1
  // below cannot wrap.
  if (request.record < reader.position() || request.record >= *size) {
    return std::unexpected(ReadError::invalid_offset());
  }
  char before = 0;
  reader.seek(request.record - 1);
  if (auto ok = reader.read_exact(&before, 1); !ok) return std::unexpected(ReadError(ok.error()));
  // Only an offset right after a line feed starts a record; one in the middle of a line is refused
  // before parsing.
  if (before != '\n') return std::unexpected(ReadError::invalid_offset());
  auto line = read_bounded_line(reader, buffer);
  if (!line) return std::unexpected(std::move(line.error()));
  if (!*line) return std::unexpected(ReadError::not_found());

  auto candidates = attachments((*line)->item);
  // A null entry is a link without its own image; it keeps its place so that later positions do
  // not shift.
  if (request.index >= candidates.size() || candidates[request.index] == nullptr) {
    return std::unexpected(ReadError::not_found());
  }
  const PersistedImage& image = *candidates[request.index];
  if (image.sha256.size() != 64 || image.sha256 != request.sha256 ||
      !dovek_session_store::attachment::is_image_mime(image.mime)) {
    return std::unexpected(ReadError::invalid_data("attachment identity mismatch"));
  }
  auto bytes = image::read_image(session->path, image, kMaxImageBytes);
  if (!bytes) return std::unexpected(ReadError(bytes.error()));
  if (request.offset >= bytes->size()) return std::unexpected(ReadError::invalid_offset());
  // The offset is now below the size, so narrowing loses nothing. For 600,000 bytes and offset 0,
  // to is 524,288 and next_offset the same; from there to is 600,000 and next_offset stays empty.
  size_t from = static_cast<size_t>(request.offset);
  size_t to = std::min(bytes->size(), from + kPageBytes);
  AttachmentPage page;
  page.data = bytes->substr(from, to - from);
  if (to < bytes->size()) page.next_offset = to;
  page.media_type = image.mime;
  page.sha256 = image.sha256;
  // The recorded size of the whole image, not of this page.
  page.size = image.byte_size;
  return page;
}

}  // namespace dovek_session_store::read::attachment
