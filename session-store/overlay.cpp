/*
 * Keeps a small JSON record beside a transcript and guards how it is read, changed and removed.
 * Reads refuse links, oversized files, unknown keys and titles not in normal form; writes hold the
 * encoding to the same size, so that what is written can be read back. Changes through
 * update_overlay, adoption and removal take one lock file per directory, and update_overlay does
 * its slow preparation before that lock and reads again under it. Ownership comes from the session
 * header first and from this record when the header names nobody.
 */
#include "session-store/overlay.h"

#include <array>
#include "formats/record.h"

namespace dovek_session_store::overlay {

constexpr auto describe(dovek_formats::tag_t<NativeSelection>) {
  using namespace dovek_formats;
  return record<NativeSelection>("NativeSelection", req("model", &NativeSelection::model),
                                 opt("effort", &NativeSelection::effort, kWriteNull | kSeqRequired));
}

constexpr auto describe(dovek_formats::tag_t<CodexRewind>) {
  using namespace dovek_formats;
  return record<CodexRewind>("CodexRewind", req("turn_id", &CodexRewind::turn_id),
                             req("native_turn", &CodexRewind::native_turn),
                             req("permission", &CodexRewind::permission));
}

constexpr auto describe(dovek_formats::tag_t<SessionOverlay>) {
  using namespace dovek_formats;
  using O = SessionOverlay;
  // Unknown keys fail the read. Since a change rewrites the whole record from this struct, a key
  // that was merely skipped would be lost at the next write.
  return record<O>("SessionOverlay", opt("native_selection", &O::native_selection),
                   def("ask_before_changes", &O::ask_before_changes, kSkipIfDefault),
                   opt("codex_rewind", &O::codex_rewind), opt("filing", &O::filing),
                   opt("unread_completed_turn_id", &O::unread_completed_turn_id),
                   opt("recency_at_unix_ms", &O::recency_at_unix_ms), opt("recency_turn_id", &O::recency_turn_id),
                   opt("title", &O::title), def("title_attempted", &O::title_attempted), def("archived", &O::archived),
                   opt("owner_account_id", &O::owner_account_id))
      .deny_unknown_fields();
}

}  // namespace dovek_session_store::overlay

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "log/log.h"
#include "text/text.h"

namespace dovek_session_store::overlay {

namespace {

// Covers 0x00 to 0x1F and 0x7F to 0x9F, so a tab or line feed inside a title is refused while a
// space (0x20) or no-break space (0xA0) passes.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<std::string> normalize_title(std::string_view title) {
  // Checked before decoding, because the loop below steps through the text by decoded lengths.
  if (!dovek_text::is_valid_utf8(title)) return std::nullopt;
  std::string_view kept = dovek_text::trim_white_space(title);
  if (kept.empty()) return std::nullopt;
  size_t chars = 0;
  for (size_t i = 0; i < kept.size(); ++chars) {
    auto d = dovek_text::decode(kept, i);
    // Counts code points, not bytes: 120 two-byte letters (240 bytes) pass. The test runs before
    // the count goes up, so it is the 121st character that finds chars at 120 and fails.
    if (chars == 120 || is_control(d.c)) return std::nullopt;
    i += d.len;
  }
  return std::string(kept);
}

std::string encode_overlay(const SessionOverlay& overlay) { return dovek_formats::to_json(overlay); }

std::expected<SessionOverlay, dovek_formats::ReadError> decode_overlay(std::string_view text) {
  auto overlay = dovek_formats::from_json<SessionOverlay>(text);
  if (overlay && overlay->title) {
    auto normal = normalize_title(*overlay->title);
    // Normalizing must change nothing. A stored " Plan " comes back as "Plan", differs, and is
    // refused rather than quietly repaired.
    if (!normal || *normal != *overlay->title) {
      dovek_formats::ReadError e;
      e.message = "invalid session overlay title";
      return std::unexpected(std::move(e));
    }
  }
  return overlay;
}

}  // namespace dovek_session_store::overlay

using dovek_session_store::overlay::Filing;

void dovek_formats::Codec<Filing>::write(Writer& w, const Filing& f) {
  // Project text left in an unfiled value is not written, so such a value does not compare equal
  // after a round trip; Filing::unfiled() leaves it empty.
  if (f.kind == Filing::Kind::Unfiled) {
    w.string("unfiled");
    return;
  }
  w.begin_object();
  w.key("project");
  w.string(f.project);
  w.end_object();
}

void dovek_formats::Codec<Filing>::read(In in, Filing& out) {
  static constexpr std::string_view kNames[] = {"project", "unfiled"};
  // The index follows the order of kNames, so reordering the names would swap the two branches
  // below.
  auto [index, data] = read_external_variant(in, kNames);
  if (index == 0) {
    // A bare "project" without a value lands here. The call must not return, since data is
    // dereferenced right after it.
    if (!data) in.fail("invalid type: unit variant, expected newtype variant");
    out = Filing::under(std::string(data->get_str()));
    check_single_member(in);
    return;
  }
  // Both "unfiled" and {"unfiled":null} are accepted.
  if (data && !data->is_null()) {
    // Like the other unit variants: a buffered value may give an empty object, the file text may not.
    bool empty_object = data->kind() == json::Kind::Object && data->size() == 0;
    if (!empty_object || in.mode() != Mode::Buffered) data->fail_type("unit");
  }
  if (data) check_single_member(in);
  out = Filing::unfiled();
}

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::overlay::NativeSelection);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::overlay::CodexRewind);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::overlay::SessionOverlay);
namespace dovek_session_store::overlay {

namespace {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

constexpr std::string_view kTarget = "dovek_session_store::overlay";
constexpr auto kLockWait = std::chrono::seconds(2);
// Longest single pause between two tries, and so about how late a release by another process may
// be noticed.
constexpr auto kLockPoll = std::chrono::milliseconds(5);

[[nodiscard]] StorageError io_error(IoError e) { return StorageError(std::move(e)); }

}  // namespace

StorageError invalid_data(std::string message) { return StorageError::invalid_data(std::move(message)); }

std::filesystem::path overlay_path(const std::filesystem::path& transcript) {
  std::filesystem::path p = transcript;
  // Replaces just the last extension: "a.b.jsonl" gives "a.b.meta.json". Transcripts that differ
  // in the last extension alone would share one overlay.
  p.replace_extension("meta.json");
  return p;
}

std::expected<SessionOverlay, StorageError> read_overlay(const std::filesystem::path& transcript) {
  std::filesystem::path p = overlay_path(transcript);
  // Looks at the entry itself, so a dangling link is found and refused below instead of passing
  // for a missing file.
  auto st = dovek_fs::file::symlink_status(p);
  if (!st) {
    // Absence alone means the default overlay. Other errors, such as denied access, are passed on,
    // or a caller could write defaults over a record it failed to read.
    if (st.error().raw_os_error() == ENOENT) return SessionOverlay{};
    return std::unexpected(io_error(st.error()));
  }
  // A file of exactly 16384 bytes still passes; one of 16385 does not.
  if (!S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) > kMaxOverlayBytes) {
    return std::unexpected(invalid_data("invalid session overlay file"));
  }
  // A FIFO swapped in since the check is refused at once rather than waited on.
  auto fd = dovek_fs::file::open_regular(p, IoError::custom(ErrorKind::InvalidData, "invalid session overlay file"),
                                         {.follow_links = false});
  if (!fd) return std::unexpected(io_error(fd.error()));
  // The bound holds while reading too: the file may have grown since it was looked at.
  auto bytes = dovek_fs::file::read_bounded(*fd, kMaxOverlayBytes,
                                            IoError::custom(ErrorKind::InvalidData, "invalid session overlay file"));
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  // Parsed here rather than through decode_overlay, so that a parse fault stays a JsonError while
  // a bad title becomes an invalid-data error.
  auto overlay = dovek_formats::from_json<SessionOverlay>(*bytes);
  if (!overlay) return std::unexpected(StorageError(format::JsonError::from(overlay.error())));
  if (overlay->title) {
    auto normal = normalize_title(*overlay->title);
    if (!normal || *normal != *overlay->title) return std::unexpected(invalid_data("invalid session overlay title"));
  }
  return std::move(*overlay);
}

namespace {

// The overlay's bytes, unless they are over the bound that every read holds them to: such a file
// would be refused as a whole, and the title, flags and owner binding in it lost.
[[nodiscard]] std::expected<std::string, StorageError> bounded_encoding(const SessionOverlay& overlay) {
  std::string bytes = encode_overlay(overlay);
  if (bytes.size() > kMaxOverlayBytes) return std::unexpected(invalid_data("invalid session overlay file"));
  return bytes;
}

}  // namespace

std::expected<void, StorageError> write_overlay(const std::filesystem::path& transcript,
                                                const SessionOverlay& overlay) {
  // Encoded and measured before the disk is touched: an oversized overlay leaves the stored one as
  // it was.
  auto bytes = bounded_encoding(overlay);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto r = dovek_fs::atomic::atomic_write_private_detailed(overlay_path(transcript), *bytes);
  if (!r) return std::unexpected(io_error(r.error().error));
  return {};
}

PreparedOverlayWrite prepare_overlay_write(const std::filesystem::path& transcript) {
  // Nothing is made for a session that is not there: the write's own errors then tell why.
  if (!check_session_file(transcript)) return std::nullopt;
  auto prepared = dovek_fs::atomic::PreparedPrivateWrite::prepare(overlay_path(transcript));
  if (!prepared) return std::nullopt;
  return std::move(*prepared);
}

std::expected<void, StorageError> write_overlay(const std::filesystem::path& transcript, const SessionOverlay& overlay,
                                                PreparedOverlayWrite prepared) {
  // A write prepared for another transcript is dropped, since committing it would replace that
  // session's overlay. The plain write takes over, so a failed preparation costs time and not the
  // change.
  if (!prepared || prepared->target() != overlay_path(transcript)) return write_overlay(transcript, overlay);
  auto bytes = bounded_encoding(overlay);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto r = prepared->commit(*bytes); !r) return std::unexpected(io_error(r.error().error));
  return {};
}

std::expected<bool, StorageError> update_overlay(const std::filesystem::path& transcript,
                                                 const std::function<bool(SessionOverlay&)>& change) {
  std::optional<SessionOverlay> seen;
  // Failures here are not reported: seen stays empty, and the overload called below repeats both
  // steps under the lock and returns their errors.
  if (check_session_file(transcript)) {
    if (auto read = read_overlay(transcript)) seen = std::move(*read);
  }
  return update_overlay(transcript, std::move(seen), change);
}

// Works on a guess and then confirms it. Say `change` sets archived: the guess is staged from
// `seen` with archived set. If another writer has stored a title meanwhile, the read under the
// lock holds that title, `change` is applied to it, and the committed bytes carry both. Without
// that second read the title would be lost.
std::expected<bool, StorageError> update_overlay(const std::filesystem::path& transcript,
                                                 std::optional<SessionOverlay> seen,
                                                 const std::function<bool(SessionOverlay&)>& change) {
  // Sessions of one directory share its lock: what can be done before it is.
  PreparedOverlayWrite prepared;
  // A false answer here merely skips the preparation; the answer that counts is the one given
  // under the lock. As `change` may run on two different copies, it should not rely on effects of
  // its first run.
  if (seen && change(*seen)) {
    // The transcript was found a regular file just before `seen` was read.
    auto made = dovek_fs::atomic::PreparedPrivateWrite::prepare(overlay_path(transcript));
    if (made) prepared = std::move(*made);
    auto staged = bounded_encoding(*seen);
    // An oversized guess or a failed staging is not an error yet, because the overlay read under
    // the lock may encode differently. Without a prepared write the plain one is used and reports
    // its own errors.
    if (prepared && (!staged || !prepared->stage(*staged))) prepared.reset();
  }
  {
    auto lock = metadata_lock(transcript);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Checked again because the transcript may have been removed while this call waited, and the
    // write would then leave an overlay without a session.
    if (auto r = check_session_file(transcript); !r) return std::unexpected(std::move(r.error()));
    auto current = read_overlay(transcript);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!change(*current)) return false;
    if (!prepared || prepared->target() != overlay_path(transcript)) {
      // This path returns from inside the block, so the whole write happens under the lock and the
      // later sync_parent is not reached.
      if (auto r = write_overlay(transcript, *current); !r) return std::unexpected(std::move(r.error()));
      return true;
    }
    auto bytes = bounded_encoding(*current);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The directory sync is left for after the block, so that other sessions of the directory do
    // not wait for it.
    if (auto r = prepared->commit(*bytes, /*sync_dir=*/false); !r) return std::unexpected(io_error(r.error().error));
  }
  // The new overlay is already in place by now, so an error from here does not mean that the old
  // one was kept.
  if (auto r = prepared->sync_parent(); !r) return std::unexpected(io_error(r.error().error));
  return true;
}

std::expected<MetadataLock, StorageError> metadata_lock(const std::filesystem::path& transcript) {
  auto dir = dovek_fs::path::parent(transcript);
  // With an empty directory the lock file would land in the working directory and be shared by
  // unrelated sessions.
  if (!dir || dir->empty()) return std::unexpected(invalid_data("missing session directory"));
  std::filesystem::path lock = *dir / ".metadata.lock";
  if (auto r = dovek_fs::atomic::ensure_private_file(lock); !r) return std::unexpected(io_error(r.error()));
  // A link at the lock's path is refused, and a program started meanwhile does not inherit the
  // descriptor across exec.
  auto fd = dovek_fs::file::open(lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected(io_error(fd.error()));
  auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    // Read before the try. A release that falls between a failed try and the wait then shows as a
    // changed count; read afterwards, it would go unnoticed until the poll ends.
    const uint32_t seen = dovek_fs::lock::releases();
    auto locked = dovek_fs::lock::lock_fd(*fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/false);
    if (!locked) return std::unexpected(io_error(locked.error()));
    if (*locked) return MetadataLock(std::move(*fd));
    // Tested after a try, so the lock is attempted at least once however late the thread runs.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(io_error(IoError::from_errno(EWOULDBLOCK)));
    // The turns that start or end together in one process take this lock in bursts: a holder of
    // this process cuts the pause short as it lets go.
    dovek_fs::lock::wait_for_release(seen, kLockPoll);
  }
}

MetadataLock::~MetadataLock() {
  // A moved-from lock holds no descriptor and must not announce a release.
  if (!fd_) return;
  // Closed before the announcement, or the woken threads would find the lock still held and go
  // back to waiting.
  fd_ = dovek_fs::file::Fd();
  dovek_fs::lock::released();
}

std::expected<void, StorageError> check_session_file(const std::filesystem::path& transcript) {
  auto st = dovek_fs::file::symlink_status(transcript);
  if (!st) return std::unexpected(io_error(st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(invalid_data("invalid session file"));
  return {};
}

std::expected<void, StorageError> adopt_session(const format::SessionMeta& header,
                                                const std::filesystem::path& transcript, std::string_view account_id) {
  // Local identities are not stored as owners: session_belongs_to gives them the sessions that
  // have no owner.
  if (dovek_text::is_blank(account_id) || account_id.starts_with("local:")) {
    return std::unexpected(invalid_data("invalid account binding"));
  }
  // A binding in the header settles the matter without the lock or the overlay.
  if (header.owner_account_id) {
    if (*header.owner_account_id == account_id) return {};
    return std::unexpected(invalid_data("the session belongs to another account"));
  }
  // Held from the read to the write, so two accounts adopting at once cannot both find the session
  // unowned; the second sees the first one's binding.
  auto lock = metadata_lock(transcript);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto r = check_session_file(transcript); !r) return r;
  auto overlay = read_overlay(transcript);
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  if (!overlay->owner_account_id) {
    overlay->owner_account_id = std::string(account_id);
    return write_overlay(transcript, *overlay);
  }
  // Adopting again with the same account succeeds and writes nothing.
  if (*overlay->owner_account_id == account_id) return {};
  return std::unexpected(invalid_data("the session belongs to another account"));
}

std::expected<std::optional<std::string>, StorageError> session_owner(const format::SessionMeta& header,
                                                                      const std::filesystem::path& transcript) {
  // An unreadable overlay does not matter when the header names the owner.
  if (header.owner_account_id) return header.owner_account_id;
  auto overlay = read_overlay(transcript);
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  return std::move(overlay->owner_account_id);
}

bool session_belongs_to(const format::SessionMeta& header, const std::filesystem::path& transcript,
                        std::string_view account_id) {
  auto owner = session_owner(header, transcript);
  if (!owner) {
    dovek_log::warn(kTarget, "unreadable session owner",
                    {{"path", dovek_fs::path::path_to_text(transcript)}, {"error", owner.error().message()}});
    // An unreadable owner counts as no access. Treated as unowned, a session bound to an account
    // would open to local identities.
    return false;
  }
  // With owner "acct-1", just "acct-1" matches. With no owner, "local:x" matches and "acct-1" does
  // not until adopt_session binds it.
  if (*owner) return **owner == account_id;
  return account_id.starts_with("local:");
}

void cleanup_overlay_for_session(const std::filesystem::path& transcript) {
  std::optional<IoError> failure;
  {
    // Waits for an update in progress to finish. An update_overlay that gets the lock afterwards
    // fails its transcript check if the transcript is gone, and so does not bring the overlay
    // back.
    auto lock = metadata_lock(transcript);
    if (!lock) {
      dovek_log::warn(kTarget, "failed to remove session overlay", {{"error", lock.error().message()}});
      return;
    }
    auto removed = dovek_fs::file::remove_file(overlay_path(transcript));
    // A session without an overlay is a normal case and is not logged. Other failures are kept and
    // logged after the block, once the lock is let go.
    if (!removed && removed.error().raw_os_error() != ENOENT) failure = removed.error();
  }
  if (failure) dovek_log::warn(kTarget, "failed to remove session overlay", {{"error", failure->message()}});
}

}  // namespace dovek_session_store::overlay
