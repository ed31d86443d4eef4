#include "dovek-app-server/session_attachment.h"

#include <utility>

#include "session-store/read/attachment.h"

namespace dovek_app_server::session_attachment {

namespace v1 = dovek_protocol::v1;

std::expected<v1::SessionAttachmentPage, ReadError> read(const std::filesystem::path& state_root,
                                                         std::string account_id,
                                                         const v1::SessionAttachmentReadRequest& request) {
  if (!request.source) return std::unexpected(ReadError::invalid_data("missing attachment reference"));
  if (request.offset < 0) return std::unexpected(ReadError::invalid_offset());
  auto page = dovek_session_store::read::attachment::read({.root = state_root,
                                                           .account_id = std::move(account_id),
                                                           .session_id = request.session_id,
                                                           .cwd = request.cwd,
                                                           .record = request.source->record,
                                                           .index = request.source->index,
                                                           .sha256 = request.source->sha256,
                                                           .offset = static_cast<uint64_t>(request.offset)});
  if (!page) return std::unexpected(std::move(page.error()));
  v1::SessionAttachmentPage out;
  out.data = std::move(page->data);
  out.media_type = std::move(page->media_type);
  out.size = static_cast<int64_t>(page->size);
  out.sha256 = std::move(page->sha256);
  if (page->next_offset) out.next_offset = static_cast<int64_t>(*page->next_offset);
  return out;
}

std::expected<v1::SessionAttachmentPage, ReadError> read(const v1::SessionAttachmentRequest& request) {
  if (!request.read) return std::unexpected(ReadError::invalid_data("missing attachment request"));
  return read(request.state_dir, request.account_id, *request.read);
}

}  // namespace dovek_app_server::session_attachment
