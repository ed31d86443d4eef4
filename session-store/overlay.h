#pragma once

// The session overlay: the small mutable record kept beside a transcript in "meta.json" (title,
// archive, filing, recency, unread marker, external-agent selection, pending rewind, approval
// setting, owner).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/errors.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "session-store/format/header.h"
#include "session-store/format/storage_error.h"

namespace dovek_session_store::overlay {

// The model and effort selected for the session's external agent.
struct NativeSelection {
  std::string model;
  std::optional<int32_t> effort;  // written as null when none

  friend bool operator==(const NativeSelection&, const NativeSelection&) = default;
};

// A rewind of the session's Codex agent that was recorded and is not finished yet.
struct CodexRewind {
  std::string turn_id;      // the session's turn the rewind goes back to
  std::string native_turn;  // the agent's own identifier of that turn
  std::string permission;   // the agent's permission setting to keep

  friend bool operator==(const CodexRewind&, const CodexRewind&) = default;
};

// Filed under a project ({"project":"<id>"}), or explicitly under none ("unfiled").
struct Filing {
  enum class Kind : uint8_t { Project, Unfiled };
  Kind kind = Kind::Unfiled;
  std::string project;  // the project's identifier, for Kind::Project

  static Filing under(std::string project) { return Filing{Kind::Project, std::move(project)}; }
  static Filing unfiled() { return Filing{}; }

  friend bool operator==(const Filing&, const Filing&) = default;
};

}  // namespace dovek_session_store::overlay

// Written by hand: a union tagged from outside whose data-carrying variant holds a bare string
// ({"project":"<id>"}), kept in a plain struct rather than a std::variant of records, which is
// what the `external` description takes.
template <>
struct dovek_formats::Codec<dovek_session_store::overlay::Filing> {
  static void write(Writer& w, const dovek_session_store::overlay::Filing& f);
  static void read(In in, dovek_session_store::overlay::Filing& out);
};

namespace dovek_session_store::overlay {

struct SessionOverlay {
  std::optional<NativeSelection> native_selection;
  bool ask_before_changes = false;
  std::optional<CodexRewind> codex_rewind;
  std::optional<Filing> filing;
  std::optional<std::string> unread_completed_turn_id;
  std::optional<int64_t> recency_at_unix_ms;
  std::optional<std::string> recency_turn_id;
  // Set only to a title in normal form (pass it through normalize_title): a stored title in any
  // other form makes the file unreadable.
  std::optional<std::string> title;
  bool title_attempted = false;
  bool archived = false;
  std::optional<std::string> owner_account_id;

  friend bool operator==(const SessionOverlay&, const SessionOverlay&) = default;
};

// The title with leading and trailing Unicode white space removed; nothing when that is empty,
// longer than 120 characters or holds a control character.
std::optional<std::string> normalize_title(std::string_view title);

// The file's content: compact JSON, no line feed after it. Writing cannot fail.
std::string encode_overlay(const SessionOverlay& overlay);

// Reads the file's content. A stored title must be in normal form (`normalize_title` gives it
// back unchanged); it is judged only after the whole text has read, so any other fault of the
// file is reported first, and the title error carries no position.
// An error here (unknown key, bad title, broken text) is not the empty overlay: callers must pass
// it on and must not write an overlay in its place, or they would wipe the title, archive flag
// and filing that the file holds.
[[nodiscard]] std::expected<SessionOverlay, dovek_formats::ReadError> decode_overlay(std::string_view text);

// The overlay file beside a transcript, and the lock that its read-modify-write holds. Every
// operation below takes the transcript's path.

using format::StorageError;

inline constexpr uint64_t kMaxOverlayBytes = 16384;

// "<dir>/<stem>.meta.json" for "<dir>/<stem>.jsonl".
std::filesystem::path overlay_path(const std::filesystem::path& transcript);

// The stored overlay; the default one when there is no file. No lock is taken.
[[nodiscard]] std::expected<SessionOverlay, StorageError> read_overlay(const std::filesystem::path& transcript);
// Replaces the overlay atomically, owner-only. Callers that read, change and write hold
// `metadata_lock` around the three steps.
[[nodiscard]] std::expected<void, StorageError> write_overlay(const std::filesystem::path& transcript,
                                                              const SessionOverlay& overlay);
// An overlay write made ready before `metadata_lock` is taken, so that the lock is held for the
// write and not for the creation of its temporary file; none when that could not be made, and
// the write then goes as write_overlay's.
using PreparedOverlayWrite = std::optional<dovek_fs::atomic::PreparedPrivateWrite>;
PreparedOverlayWrite prepare_overlay_write(const std::filesystem::path& transcript);
[[nodiscard]] std::expected<void, StorageError> write_overlay(const std::filesystem::path& transcript,
                                                              const SessionOverlay& overlay,
                                                              PreparedOverlayWrite prepared);

// The overlay read, changed by `change` and written under `metadata_lock`, the lock held only to
// read it again and replace it: the overlay as changed from a read made before the lock is
// written and synced beforehand, and written again under the lock only when the overlay read
// there changes to other bytes; the directory is synced once the lock is let go. `change` says
// whether there is anything to write, and may run twice. True when it wrote.
[[nodiscard]] std::expected<bool, StorageError> update_overlay(const std::filesystem::path& transcript,
                                                               const std::function<bool(SessionOverlay&)>& change);
// The same, from `seen`: the overlay the caller has just read without the lock, having found the
// transcript a regular file (none when it was not, or when the read failed). Saves reading it twice.
[[nodiscard]] std::expected<bool, StorageError> update_overlay(const std::filesystem::path& transcript,
                                                               std::optional<SessionOverlay> seen,
                                                               const std::function<bool(SessionOverlay&)>& change);

// The directory's ".metadata.lock", held exclusively until this value is dropped. Not reentrant.
class MetadataLock {
 public:
  explicit MetadataLock(dovek_fs::file::Fd fd) : fd_(std::move(fd)) {}
  MetadataLock(MetadataLock&& o) noexcept = default;
  MetadataLock& operator=(MetadataLock&&) = delete;
  // Lets go, and wakes the threads of this process that wait for it.
  ~MetadataLock();

 private:
  dovek_fs::file::Fd fd_;
};
// Waits at most 2 seconds for the lock, then fails with the would-block error.
[[nodiscard]] std::expected<MetadataLock, StorageError> metadata_lock(const std::filesystem::path& transcript);

// The transcript must be a regular file (a symbolic link does not count): "invalid session file".
[[nodiscard]] std::expected<void, StorageError> check_session_file(const std::filesystem::path& transcript);

// Binds an unowned session to `account_id`, or checks the binding it has.
[[nodiscard]] std::expected<void, StorageError> adopt_session(const format::SessionMeta& header,
                                                              const std::filesystem::path& transcript,
                                                              std::string_view account_id);
// The header's owner, else the overlay's.
[[nodiscard]] std::expected<std::optional<std::string>, StorageError> session_owner(
    const format::SessionMeta& header, const std::filesystem::path& transcript);
// Whether `account_id` may see the session; unbound sessions belong to local identities.
bool session_belongs_to(const format::SessionMeta& header, const std::filesystem::path& transcript,
                        std::string_view account_id);
// Removes the overlay; failures are only logged.
void cleanup_overlay_for_session(const std::filesystem::path& transcript);

// An I/O error of kind invalid data with this message.
[[nodiscard]] StorageError invalid_data(std::string message);

}  // namespace dovek_session_store::overlay

DOVEK_DECLARE_CODEC(dovek_session_store::overlay::NativeSelection);
DOVEK_DECLARE_CODEC(dovek_session_store::overlay::CodexRewind);
DOVEK_DECLARE_CODEC(dovek_session_store::overlay::SessionOverlay);
