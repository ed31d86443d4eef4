#include "session-store/writer.h"
#include "config/version.h"
#include "text/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <tuple>

#include "formats/json_write.h"
#include "formats/uuid.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "log/log.h"
#include "session-store/overlay.h"
#include "session-store/reader.h"
#include "session-store/recency.h"

namespace dovek_session_store::writer {

namespace {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;
using format::ItemKind;
using format::SessionItem;

constexpr std::string_view kTarget = "dovek_session_store::writer";

[[nodiscard]] IoError other(std::string message) { return IoError::custom(ErrorKind::Other, std::move(message)); }

// The header and an agent's fork or permission change belong to no turn.
bool carries_turn(const SessionItem& item) {
  if (item.kind() == ItemKind::Meta) return false;
  if (const auto* ext = item.get_if<ItemKind::External>()) {
    return !std::holds_alternative<format::Record::Forked>(ext->event) &&
           !std::holds_alternative<format::Record::PermissionChanged>(ext->event);
  }
  return true;
}

format::SessionMeta new_meta(std::string id, std::string_view provider, std::string_view model,
                             const std::filesystem::path& cwd, const dovek_formats::Timestamp& created) {
  format::SessionMeta m;
  m.id = std::move(id);
  m.model_provider = std::string(provider);
  m.model = std::string(model);
  m.cli_version = dovek_config::kProgramVersion;
  m.cwd = cwd;
  m.created_at = created.seconds;
  return m;
}

[[nodiscard]] std::expected<void, StorageError> check_cwd(const std::filesystem::path& cwd) {
  if (!dovek_text::is_valid_utf8(cwd.native())) {
    return std::unexpected(StorageError(format::JsonError{"path contains invalid UTF-8 characters"}));
  }
  return {};
}

// Whether the bytes from `start` to `end` open a JSON object or array, the only values a record
// line can be. Read in small pieces: a tail that opens none (a sparse run of zero bytes that a
// file system or a crash left, of any length) is cut without being read whole into memory.
[[nodiscard]] std::expected<bool, IoError> opens_record(int fd, uint64_t start, uint64_t end) {
  char buf[512];
  while (start < end) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, end - start));
    auto n = dovek_fs::file::read_at(fd, start, buf, want);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    for (size_t i = 0; i < *n; ++i) {
      char c = buf[i];
      if (c == ' ' || c == '\t' || c == '\r') continue;
      return c == '{' || c == '[';
    }
    start += *n;
  }
  return false;
}

// A crash during an append can leave the last line without its line feed, cut anywhere (inside
// a character too). The next line must not be glued onto it. A tail that reads as a record (the
// reader takes it) gets its line feed; any other tail is cut off, as the reader skips it, so that
// its bytes never become a complete line that fails the UTF-8 rule.
[[nodiscard]] std::expected<void, IoError> settle_torn_tail(int fd) {
  auto size = dovek_fs::file::file_size(fd);
  if (!size) return std::unexpected(size.error());
  // The start of the tail: just after the last line feed, found by reading backwards.
  uint64_t start = *size;
  char buf[8192];
  bool found = false;
  while (start > 0 && !found) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, start));
    auto n = dovek_fs::file::read_at(fd, start - want, buf, want);
    if (!n) return std::unexpected(n.error());
    if (*n != want) return std::unexpected(other("transcript changed while its end was read"));
    size_t i = want;
    while (i > 0 && buf[i - 1] != '\n') --i;
    found = i > 0;
    start -= want - i;
  }
  if (start == *size) return {};
  // Without a single whole line there is not even a header to keep the file apart from the
  // tail: only the line feed is added.
  bool record = !found;
  if (found) {
    auto opens = opens_record(fd, start, *size);
    if (!opens) return std::unexpected(opens.error());
    if (*opens) {
      // One read call stops short past 2 GiB.
      auto tail = dovek_fs::file::read_span_at(fd, start, *size - start);
      if (!tail) return std::unexpected(tail.error());
      if (tail->size() != *size - start) return std::unexpected(other("transcript changed while its end was read"));
      record = format::read_line(*tail).has_value();
    }
  }
  if (record) {
    if (auto r = dovek_fs::file::write_all(fd, "\n"); !r) return r;
  } else {
    // A file that grew meanwhile has a writer of its own finishing that line: leave it be.
    auto now = dovek_fs::file::file_size(fd);
    if (!now) return std::unexpected(now.error());
    if (*now != *size) return {};
    if (auto r = dovek_fs::file::truncate(fd, start); !r) return r;
  }
  return dovek_fs::file::full_sync(fd);
}

}  // namespace

std::string transcript_file_name(const dovek_formats::Timestamp& created, std::string_view session_id) {
  using namespace std::chrono;
  sys_seconds at{seconds(created.seconds)};
  auto day = floor<days>(at);
  year_month_day ymd{day};
  hh_mm_ss hms{at - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ-", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return std::string(buf) + std::string(session_id) + ".jsonl";
}

std::expected<SessionWriter, StorageError> SessionWriter::create_for_model_target(
    const dovek_config::paths::Paths& paths, std::string_view model_provider, std::string_view model,
    std::filesystem::path cwd) {
  if (auto ok = check_cwd(cwd); !ok) return std::unexpected(std::move(ok.error()));
  auto uuid = dovek_formats::Uuid::v4();
  if (!uuid) return std::unexpected(StorageError(other(uuid.error().message)));
  SessionWriter w;
  w.session_id_ = uuid->to_string();
  w.header_ts_ = dovek_formats::Timestamp::now();
  w.path_ = paths.sessions_dir() / transcript_file_name(w.header_ts_, w.session_id_);
  w.spool_dir_ = paths.root() / "tool_outputs";
  w.pending_meta_ = new_meta(w.session_id_, model_provider, model, cwd, w.header_ts_);
  w.cwd_ = std::move(cwd);
  w.private_root_ = paths.root();
  return w;
}

std::expected<SessionWriter, StorageError> SessionWriter::create_subagent_for_model_target(
    const dovek_config::paths::Paths& paths, std::string_view model_provider, std::string_view model,
    std::filesystem::path cwd, std::string_view root_session_id, std::string_view child_id,
    std::string_view task_name) {
  if (auto r = dovek_fs::path::validate_path_component(root_session_id, "root_session_id"); !r) {
    return std::unexpected(StorageError(r.error()));
  }
  if (auto r = dovek_fs::path::validate_path_component(child_id, "child_id"); !r) {
    return std::unexpected(StorageError(r.error()));
  }
  if (auto ok = check_cwd(cwd); !ok) return std::unexpected(std::move(ok.error()));
  SessionWriter w;
  w.session_id_ = std::string(child_id);
  w.header_ts_ = dovek_formats::Timestamp::now();
  w.path_ = paths.root() / "subagents" / std::string(root_session_id) / (std::string(child_id) + ".jsonl");
  w.spool_dir_ = paths.subagent_session_dir(root_session_id) / "tool_outputs";
  w.pending_meta_ = new_meta(w.session_id_, model_provider, model, cwd, w.header_ts_);
  w.pending_meta_->subagent =
      format::SubagentOrigin{std::string(root_session_id), std::string(child_id), std::string(task_name)};
  w.cwd_ = std::move(cwd);
  w.private_root_ = paths.root();
  return w;
}

std::expected<SessionWriter, StorageError> SessionWriter::open_existing(std::filesystem::path path,
                                                                        std::string session_id,
                                                                        std::filesystem::path spool_dir,
                                                                        std::filesystem::path cwd) {
  // Non-blocking: a FIFO in the transcript's place is refused, not waited on.
  auto fd = dovek_fs::file::open(path, O_RDWR | O_APPEND | O_NONBLOCK);
  if (!fd) return std::unexpected(StorageError(fd.error()));
  auto st = dovek_fs::file::status(*fd);
  if (!st) return std::unexpected(StorageError(st.error()));
  if (!S_ISREG(st->st_mode))
    return std::unexpected(StorageError(IoError::custom(ErrorKind::InvalidData, "invalid session file")));
  // Under the append lock: a line another run is writing is whole by then, and only a crash's
  // torn tail is settled.
  if (auto held = dovek_fs::lock::lock_fd(*fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/true); !held)
    return std::unexpected(StorageError(held.error()));
  auto healed = settle_torn_tail(fd->get());
  (void)dovek_fs::lock::unlock_fd(*fd);
  if (!healed) return std::unexpected(StorageError(healed.error()));
  SessionWriter w;
  w.path_ = std::move(path);
  w.session_id_ = std::move(session_id);
  w.spool_dir_ = std::move(spool_dir);
  w.cwd_ = std::move(cwd);
  w.header_ts_ = dovek_formats::Timestamp::now();
  w.file_ = std::move(*fd);
  return w;
}

// Other runs may append to the same transcript (concurrent resumes). Each append, and the cut of
// what a failed one left, happens under a brief lock on the file, so that the cut takes only this
// line's bytes and never a line another run wrote meanwhile. Answers where the line starts.
std::expected<uint64_t, IoError> SessionWriter::append_locked(std::string_view line) {
  if (auto held = dovek_fs::lock::lock_fd(file_, dovek_fs::lock::Kind::Exclusive, /*wait=*/true); !held)
    return std::unexpected(held.error());
  auto appended = [&]() -> std::expected<uint64_t, IoError> {
    auto before = dovek_fs::file::file_size(file_.get());
    if (!before) return std::unexpected(before.error());
    // Another run wrote since this one's last line, and may have been killed part way through
    // its own: its torn tail is settled first, so that this line is not glued onto it and lost.
    if (*before != own_end_ && *before > 0) {
      char last = '\n';
      auto n = dovek_fs::file::read_at(file_.get(), *before - 1, &last, 1);
      if (!n) return std::unexpected(n.error());
      if (last != '\n') {
        if (auto r = settle_torn_tail(file_.get()); !r) return std::unexpected(r.error());
        before = dovek_fs::file::file_size(file_.get());
        if (!before) return std::unexpected(before.error());
      }
    }
    if (auto r = dovek_fs::file::write_all(file_.get(), line); !r) {
      // The part of a line that did reach the file would swallow the next line; cut it off.
      (void)dovek_fs::file::truncate(file_.get(), *before);
      return std::unexpected(r.error());
    }
    if (*before != own_end_) rollback_len_.reset();  // another run's lines lie in between
    own_end_ = *before + line.size();
    return *before;
  }();
  (void)dovek_fs::lock::unlock_fd(file_);
  return appended;
}

std::expected<void, IoError> SessionWriter::cut_own_line(uint64_t start) {
  if (auto held = dovek_fs::lock::lock_fd(file_, dovek_fs::lock::Kind::Exclusive, /*wait=*/true); !held)
    return std::unexpected(held.error());
  auto cut = [&]() -> std::expected<void, IoError> {
    auto now = dovek_fs::file::file_size(file_.get());
    if (!now) return std::unexpected(now.error());
    if (*now != own_end_) return {};  // another run's line follows
    if (auto r = dovek_fs::file::truncate(file_.get(), start); !r) return r;
    own_end_ = start;
    return {};
  }();
  (void)dovek_fs::lock::unlock_fd(file_);
  return cut;
}

std::expected<int, IoError> SessionWriter::materialized_file() const {
  if (!file_) return std::unexpected(other("session file not materialized"));
  return file_.get();
}

std::expected<void, StorageError> SessionWriter::materialize() {
  if (file_) return {};
  if (!pending_meta_) return std::unexpected(StorageError(other("session writer has no file and no pending meta")));
  format::SessionMeta meta = *pending_meta_;
  auto dir = dovek_fs::path::parent(path_);
  if (dir && !dir->empty()) {
    // Folders are made, or tightened, owner-only. One reached through a link (a store moved
    // elsewhere) refuses that; it is written into as it is, as any missing folder beyond it.
    bool made = private_root_ && dovek_fs::path::starts_with_components(*dir, *private_root_) &&
                dovek_fs::atomic::create_private_dirs(*private_root_, *dir);
    if (!made) {
      std::error_code ec;
      std::filesystem::create_directories(*dir, ec);
      if (ec) return std::unexpected(StorageError(IoError::from_errno(ec.value())));
    }
  }
  // Owner-only: a transcript holds the whole conversation. Readable too, for the end of a line
  // that another run sharing it left torn. It gets its name with its header already in it:
  // another run listing the sessions meanwhile took an empty file for a broken transcript.
  const auto state = std::tuple(rollback_pending_, rollback_len_, own_end_, last_start_);
  bool named = false;
  if (dir && !dir->empty()) {
    if (auto unnamed = dovek_fs::file::open_unnamed(*dir, O_RDWR | O_APPEND, 0600)) {
      file_ = std::move(*unnamed);
      auto header = write_record(header_ts_, SessionItem::make<ItemKind::Meta>(meta));
      auto linked = header ? dovek_fs::file::link_unnamed(file_, path_) : std::expected<void, IoError>{};
      named = header && linked;
      if (!named) {
        file_ = {};
        std::tie(rollback_pending_, rollback_len_, own_end_, last_start_) = state;
      }
      if (!header) return header;
      if (!linked && linked.error().kind() == dovek_fs::io::ErrorKind::AlreadyExists)
        return std::unexpected(StorageError(linked.error()));
    }
  }
  // Where the file system has no unnamed files, or gives them no name, the transcript is made by
  // its name and the header follows.
  if (!named) {
    auto fd = dovek_fs::file::open(path_, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!fd) return std::unexpected(StorageError(fd.error()));
    file_ = std::move(*fd);
    if (auto header = write_record(header_ts_, SessionItem::make<ItemKind::Meta>(std::move(meta))); !header) {
      file_ = {};
      (void)dovek_fs::file::remove_file(path_);
      return header;
    }
  }
  if (dir) {
    // The new name must survive a crash as well as the lines in it.
    if (auto r = dovek_fs::file::sync_dir(*dir); !r) {
      file_ = {};
      (void)dovek_fs::file::remove_file(path_);
      return std::unexpected(StorageError(r.error()));
    }
  }
  pending_meta_.reset();
  return {};
}

std::expected<void, StorageError> SessionWriter::write_record(const dovek_formats::Timestamp& ts, SessionItem item) {
  // An input record's point is taken whether or not its line then gets written: a failed input
  // leaves the point at its own start, and never hands it on to the next record.
  const bool sets_rollback = std::exchange(rollback_pending_, false);
  auto point_at_end = [&] {
    auto end = file_ ? dovek_fs::file::file_size(file_.get()) : std::expected<uint64_t, IoError>(0);
    if (end) rollback_len_ = *end;
    else rollback_len_.reset();
  };
  std::optional<std::string> turn = carries_turn(item) ? turn_id_ : std::nullopt;
  bool stamped = recency::starts_work(item);
  // The line's own time before 1970 is a negative recency, as the record keeps it.
  int64_t recency = 0;
  if (stamped) recency = turn_recency_ ? recency::saturated_ms(turn_recency_->second) : ts.unix_ms();
  std::optional<int64_t> recency_member;
  if (stamped) recency_member = recency;
  auto line = format::encode_line(
      {.recency_at_unix_ms = recency_member, .turn_id = std::move(turn), .ts = ts, .item = std::move(item)});
  if (!line) {
    if (sets_rollback) point_at_end();
    return std::unexpected(StorageError(format::JsonError::from(line.error())));
  }
  auto fd = materialized_file();
  if (!fd) return std::unexpected(StorageError(fd.error()));
  auto start = append_locked(*line);
  if (!start) {
    // What reached the file of the failed line is cut off again, so its start is the end now.
    if (sets_rollback) point_at_end();
    return std::unexpected(StorageError(start.error()));
  }
  last_start_ = *start;
  if (sets_rollback) rollback_len_ = *start;
  if (auto r = dovek_fs::file::full_sync(*fd); !r) return std::unexpected(StorageError(r.error()));
  index_committed_recency(stamped, recency);
  return {};
}

void SessionWriter::begin_turn(std::string_view turn_id, uint64_t at_unix_ms) {
  begin_indexed_turn(turn_id, at_unix_ms);
  if (file_) index_committed_recency(/*stamped=*/true, recency::saturated_ms(at_unix_ms));
}

void SessionWriter::begin_indexed_turn(std::string_view turn_id, uint64_t at_unix_ms) {
  turn_id_ = std::string(turn_id);
  turn_recency_ = std::pair{std::string(turn_id), at_unix_ms};
}

std::expected<uint64_t, IoError> SessionWriter::saved_len() const {
  if (!file_) return 0;
  return dovek_fs::file::file_size(file_.get());
}

std::expected<void, IoError> SessionWriter::truncate_to(uint64_t len) {
  rollback_len_.reset();
  if (!file_) {
    if (len == 0) return {};
    return std::unexpected(other("truncate_to on a deferred writer requires offset == 0"));
  }
  if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "length does not fit a file offset"));
  // A length past the end cuts nothing: the file is never grown, as zero bytes up to the length
  // would be glued onto the next line and lose it.
  if (auto held = dovek_fs::lock::lock_fd(file_, dovek_fs::lock::Kind::Exclusive, /*wait=*/true); !held)
    return std::unexpected(held.error());
  auto cut = [&]() -> std::expected<void, IoError> {
    auto end = dovek_fs::file::file_size(file_.get());
    if (!end) return std::unexpected(end.error());
    if (len >= *end) return {};
    if (auto r = dovek_fs::file::truncate(file_.get(), len); !r) return r;
    own_end_ = len;
    return {};
  }();
  (void)dovek_fs::lock::unlock_fd(file_);
  if (!cut) return cut;
  if (auto r = dovek_fs::file::full_sync(file_.get()); !r) return r;

  auto reconcile = [&]() -> std::expected<void, StorageError> {
    auto lock = overlay::metadata_lock(path_);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (auto r = overlay::check_session_file(path_); !r) return r;
    auto o = overlay::read_overlay(path_);
    if (!o) return std::unexpected(std::move(o.error()));
    if (!o->unread_completed_turn_id) return {};
    if (len != 0) {
      auto loaded = reader::load_before(path_, std::numeric_limits<uint64_t>::max());
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      for (const auto& id : loaded->item_ids) {
        if (id == *o->unread_completed_turn_id) return {};
      }
    }
    o->unread_completed_turn_id.reset();
    return overlay::write_overlay(path_, *o);
  };
  if (auto r = reconcile(); !r) {
    dovek_log::warn(kTarget, "rewound session but could not reconcile the unread receipt",
                    {{"error", r.error().message()}});
  }
  return {};
}

std::expected<void, StorageError> SessionWriter::rollback_user() {
  std::optional<uint64_t> len = std::exchange(rollback_len_, std::nullopt);
  if (!len) return {};
  auto fd = materialized_file();
  if (!fd) return std::unexpected(StorageError(fd.error()));
  // Lines another run appended after this one's would go with the cut: then the input stays.
  if (auto cut = cut_own_line(*len); !cut) return std::unexpected(StorageError(cut.error()));
  if (auto r = dovek_fs::file::full_sync(*fd); !r) return std::unexpected(StorageError(r.error()));
  return {};
}

}  // namespace dovek_session_store::writer
