/*
 * Receives attachments piece by piece and releases their metadata as finished only after checking
 * the stored bytes. begin validates the declared metadata, reserves room in the batch and in the
 * shared budget, and opens a temporary file; write extends the received prefix or compares a
 * repeated chunk; finish reads the file back and verifies it. Each of these calls first drops idle
 * imports, and the successful ones renew the import's activity time. Removing an import from the
 * map also returns its share of the budget through Reservation.
 */
#include "session-store/attachment_import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "dovek-file-view/validate_image.h"
#include "formats/digest.h"
#include "formats/uuid.h"
#include "fs/entry.h"
#include "session-store/image_sniff.h"
#include "text/utf8.h"

namespace dovek_session_store::attachment_import {

namespace {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;
using Kind = ImportError::Kind;

struct TypeLimit {
  std::string_view type;
  uint64_t max;
};
// The caps apply to the declared size in begin. content_matches repeats the PDF and text limits as
// literals, so a change here has to be made there too.
constexpr std::array<TypeLimit, 13> kTypes = {{
    {"application/pdf", 52428800},
    {"image/jpeg", 26214400},
    {"image/webp", 26214400},
    {"image/png", 26214400},
    {"image/gif", 26214400},
    {"application/xml", 2097152},
    {"text/plain", 2097152},
    {"text/markdown", 2097152},
    {"text/csv", 2097152},
    {"text/html", 2097152},
    {"text/xml", 2097152},
    {"application/json", 2097152},
    {"application/toml", 2097152},
}};

std::optional<uint64_t> largest(std::string_view type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.max;
  }
  return std::nullopt;
}

bool valid_name(std::string_view name) {
  // The UTF-8 check comes first, so the loop below decodes valid text only. The length counts
  // bytes, not characters: 255 pass and 256 fail.
  if (!dovek_text::is_valid_utf8(name) || dovek_text::trim_white_space(name).empty() || name.size() >= 256) {
    return false;
  }
  for (size_t i = 0; i < name.size();) {
    auto d = dovek_text::decode(name, i);
    // Testing whole code points finds C1 controls such as U+0085, which takes two bytes in UTF-8,
    // without mistaking continuation bytes in the range 0x80 to 0x9F for them.
    if (d.c < 0x20 || (d.c >= 0x7F && d.c <= 0x9F)) return false;
    i += d.len;
  }
  return true;
}

// Lowercase only, because finish compares this text directly with the output of sha256_hex.
bool valid_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Adds `n` to `counter` unless the sum would pass `limit`.
bool reserve(std::atomic<uint64_t>& counter, uint64_t n, uint64_t limit) {
  uint64_t cur = counter.load();
  do {
    // Comparing with the room left avoids an overflowing sum, and the first test keeps the
    // subtraction from wrapping. With limit 64 and cur 64, one more is refused because 1 > 0.
    if (cur > limit || n > limit - cur) return false;
  } while (!counter.compare_exchange_weak(cur, cur + n));
  return true;
}

// An anonymous owner-only file; where the file system has no anonymous files, a named one that
// is unlinked at once.
[[nodiscard]] std::expected<dovek_fs::file::Fd, IoError> anonymous_file(const std::filesystem::path& dir) {
  // O_APPEND sends each write to the end of the file, whatever the file position is.
  // ImportBatch::write relies on this after it truncates a partial chunk.
  auto fd = dovek_fs::file::open(dir, O_TMPFILE | O_RDWR | O_APPEND, 0600);
  // EOPNOTSUPP comes from file systems without O_TMPFILE. Kernels that don't know the flag see a
  // directory opened for writing and give EISDIR.
  if (!fd && (fd.error().raw_os_error() == EOPNOTSUPP || fd.error().raw_os_error() == EISDIR)) {
    auto name = dovek_formats::Uuid::v4();
    if (!name) return std::unexpected(IoError::custom(ErrorKind::Other, name.error().message));
    std::filesystem::path p = dir / (".velmora-import-" + name->to_string());
    // O_EXCL and O_NOFOLLOW make this open fail rather than reuse an existing file or follow a
    // link. Once the name is removed, the descriptor alone keeps the content alive.
    fd = dovek_fs::file::open(p, O_CREAT | O_EXCL | O_RDWR | O_APPEND | O_NOFOLLOW, 0600);
    if (fd) (void)dovek_fs::file::remove_file(p);
  }
  if (!fd) return std::unexpected(fd.error());
  // The mode given to open is reduced by the umask; this sets it to exactly 0600.
  if (auto ok = dovek_fs::file::set_mode(*fd, 0600); !ok) return std::unexpected(ok.error());
  return fd;
}

// An image must both sniff as its declared type and pass validate_image, so a JPEG declared as
// image/png fails even if it is intact.
bool content_matches(std::string_view type, std::string_view bytes) {
  if (type.starts_with("image/")) {
    auto sniffed = image_sniff::sniff_image_mime(bytes);
    return sniffed && *sniffed == type && dovek_file_view::validate_image(bytes).has_value();
  }
  if (type == "application/pdf") return bytes.size() >= 5 && bytes.size() <= 52428800 && bytes.starts_with("%PDF-");
  return bytes.size() <= 2097152 && dovek_text::is_valid_utf8(bytes);
}

}  // namespace

std::string_view ImportError::message() const {
  switch (kind_) {
    case Kind::InvalidMetadata:
      return "The attachment metadata is invalid";
    case Kind::LimitReached:
      return "The attachment transfer limit has been reached";
    case Kind::Unavailable:
      return "The attachment transfer expired or is unavailable; attach the file again";
    case Kind::InvalidChunk:
      return "The attachment chunk has an invalid offset or size";
    case Kind::RetryMismatch:
      return "The attachment retry does not match the original transfer";
    case Kind::NotReady:
      return "The attachment is not ready";
    case Kind::ChecksumMismatch:
      return "The attachment checksum does not match";
    case Kind::ContentMismatch:
      return "The attachment content does not match its supported type";
    // Storage failures get only the general text below; the underlying error stays available
    // through io().
    case Kind::Storage:
      break;
  }
  return "The attachment could not be stored";
}

Reservation::~Reservation() {
  // Moving from a Reservation empties its budget pointer, so only the final owner gives the
  // amounts back.
  if (!budget_) return;
  budget_->bytes.fetch_sub(bytes_);
  budget_->imports.fetch_sub(1);
}

std::filesystem::path temp_dir(const dovek_env::Environment& env) {
  auto v = env.get("TMPDIR");
  if (v && !v->empty()) return std::filesystem::path(std::string(*v));
  return "/tmp";
}

void ImportBatch::expire(Clock::time_point now) {
  std::erase_if(imports_, [&](const auto& entry) {
    // The cast drops fractions of a second: 599.9 s counts as 599 and stays, while exactly 600 s
    // expires.
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.last_activity) >= kIdleLimit;
  });
}

// The pointer refers to a map node. It survives insertions of other imports but dangles once this
// one is expired, cancelled or fails in finish.
std::expected<PendingImport*, ImportError> ImportBatch::pending_import(const std::string& id, Clock::time_point now) {
  expire(now);
  auto it = imports_.find(id);
  if (it == imports_.end()) return std::unexpected(Kind::Unavailable);
  return &it->second;
}

void ImportBatch::cancel(const std::string& id) { imports_.erase(id); }

std::expected<uint64_t, ImportError> ImportBatch::begin(const std::string& id, const ImportMetadata& metadata,
                                                        Clock::time_point now) {
  expire(now);
  auto max = largest(metadata.media_type);
  if (!max || !valid_name(metadata.name) || metadata.size < 1 || metadata.size > *max ||
      !valid_digest(metadata.sha256)) {
    return std::unexpected(Kind::InvalidMetadata);
  }
  // A known id is handled before the limits, so a transfer can resume even when the batch is full.
  // The caller continues from the returned offset.
  if (auto it = imports_.find(id); it != imports_.end()) {
    if (it->second.metadata != metadata) return std::unexpected(Kind::RetryMismatch);
    it->second.last_activity = now;
    return it->second.received;
  }
  if (imports_.size() >= kBatchImports) return std::unexpected(Kind::LimitReached);
  // Declared sizes count, not received bytes, so an accepted import can't run out of batch room
  // halfway. Finished imports still count until they are removed.
  uint64_t declared = metadata.size;
  for (const auto& [_, p] : imports_) declared += p.metadata.size;
  if (declared > kBatchBytes) return std::unexpected(Kind::LimitReached);
  if (!reserve(budget_->imports, 1, kProcessImports)) return std::unexpected(Kind::LimitReached);
  if (!reserve(budget_->bytes, metadata.size, kProcessBytes)) {
    // No Reservation exists yet, so the import slot taken just above must be returned by hand.
    budget_->imports.fetch_sub(1);
    return std::unexpected(Kind::LimitReached);
  }
  // From here the object owns both amounts, and a failure to open the file returns them through
  // its destructor.
  Reservation reservation(budget_, metadata.size);
  auto file = anonymous_file(temp_dir_);
  if (!file) return std::unexpected(ImportError(file.error()));
  imports_.emplace(id, PendingImport{.metadata = metadata,
                                     .last_activity = now,
                                     .reservation = std::move(reservation),
                                     .received = 0,
                                     .file = std::move(*file),
                                     .finished = false});
  return 0;
}

std::expected<uint64_t, ImportError> ImportBatch::write(const std::string& id, uint64_t offset, std::string_view chunk,
                                                        Clock::time_point now) {
  auto found = pending_import(id, now);
  if (!found) return std::unexpected(found.error());
  PendingImport& p = **found;
  // The wrap test must precede the sum: offset UINT64_MAX with a one-byte chunk would otherwise
  // add up to 0 and seem to fit.
  if (chunk.empty() || chunk.size() > kMaxChunkBytes || offset > UINT64_MAX - chunk.size() ||
      offset + chunk.size() > p.metadata.size) {
    return std::unexpected(Kind::InvalidChunk);
  }
  uint64_t end = offset + chunk.size();
  if (offset == p.received && !p.finished) {
    if (auto ok = dovek_fs::file::write_all(p.file.get(), chunk); !ok) {
      // What did reach the file is cut off, so the next write lands at the prefix's end.
      (void)dovek_fs::file::truncate(p.file.get(), p.received);
      // received has not moved, so the caller can send the same chunk again at the same offset.
      return std::unexpected(ImportError(ok.error()));
    }
    p.received = end;
    p.last_activity = now;
    return end;
  }
  // A chunk lying wholly inside the prefix is a repeat, accepted only if its bytes equal the
  // stored ones, even after finish. With 262144 bytes received, two bytes at offset 262143 end at
  // 262145 and fall through to InvalidChunk.
  if (end <= p.received) {
    auto stored = dovek_fs::file::read_span_at(p.file.get(), offset, chunk.size());
    if (!stored) return std::unexpected(ImportError(stored.error()));
    if (*stored != chunk) return std::unexpected(Kind::RetryMismatch);
    p.last_activity = now;
    return p.received;
  }
  return std::unexpected(Kind::InvalidChunk);
}

std::expected<std::string, ImportError> ImportBatch::read_back(const PendingImport& pending) {
  // Asking for one byte more than declared makes a file that is too long show up in the size
  // comparison.
  auto bytes = dovek_fs::file::read_span_at(pending.file.get(), /*offset=*/0, pending.metadata.size + 1);
  if (!bytes) return std::unexpected(ImportError(bytes.error()));
  if (bytes->size() != pending.metadata.size) return std::unexpected(Kind::ChecksumMismatch);
  return std::move(*bytes);
}

std::expected<ImportedAttachment, ImportError> ImportBatch::finish(const std::string& id, Clock::time_point now) {
  auto found = pending_import(id, now);
  if (!found) return std::unexpected(found.error());
  PendingImport& p = **found;
  // Repeating a successful finish returns the metadata again without reading or hashing the file.
  if (p.finished) {
    p.last_activity = now;
    return p.metadata;
  }
  if (p.received != p.metadata.size) return std::unexpected(Kind::NotReady);
  auto verify = [&]() -> std::expected<void, ImportError> {
    auto bytes = read_back(p);
    if (!bytes) return std::unexpected(bytes.error());
    if (dovek_formats::sha256_hex(*bytes) != p.metadata.sha256) return std::unexpected(Kind::ChecksumMismatch);
    if (!content_matches(p.metadata.media_type, *bytes)) return std::unexpected(Kind::ContentMismatch);
    return {};
  };
  if (auto ok = verify(); !ok) {
    // Any failed verification, a read error included, ends the import, and the upload has to start
    // over with begin. p dangles after this line; the error is held separately in ok.
    imports_.erase(id);
    return std::unexpected(ok.error());
  }
  p.finished = true;
  p.last_activity = now;
  return p.metadata;
}

}  // namespace dovek_session_store::attachment_import
