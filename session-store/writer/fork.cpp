// Forking a session into a new one, and rewinding the transcript of an agent-run session.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "formats/uuid.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"
#include "session-store/attachment.h"
#include "session-store/image.h"
#include "session-store/overlay.h"
#include "session-store/reader.h"
#include "session-store/spool.h"
#include "session-store/writer.h"
#include "text/utf8.h"

namespace dovek_session_store::writer {

namespace {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;
using format::ItemKind;
using format::PersistedImage;
using format::SessionItem;

[[nodiscard]] IoError other_error(std::string message) { return IoError::custom(ErrorKind::Other, std::move(message)); }

// Built anew in one pass: replacing in place moves the rest of the text once for each
// occurrence, as the old and the new path differ in length.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t at = s.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t done = 0;
  for (; at != std::string::npos; at = s.find(from, at + from.size())) {
    out.append(s, done, at - done);
    out.append(to);
    done = at + from.size();
  }
  out.append(s, done);
  s = std::move(out);
}

// The state of one fork: the new session's stores, and the spool paths already moved.
struct Copier {
  const SessionWriter& source;
  const SessionWriter& target;
  std::vector<std::pair<std::string, std::string>> moved;
  // Where each old path first comes in `moved`, and the lengths they have, for those that start
  // with the source's id and a slash, as every spool path does; any other is looked for whole.
  std::map<std::string, size_t, std::less<>> first_moved;
  std::set<size_t> moved_lengths;
  std::vector<size_t> unanchored;

  [[nodiscard]] std::expected<void, StorageError> image(const PersistedImage& image) {
    auto bytes = image::read_image(source.path(), image, image::persisted_size_limit(image.mime));
    if (!bytes) return std::unexpected(StorageError(bytes.error()));
    auto stored = attachment::is_image_mime(image.mime)
                      ? image::snapshot_image(target.path(), *bytes, image.mime, image.detail)
                      : image::snapshot_document(target.path(), *bytes, image.mime, image.name.value_or("attachment"));
    if (!stored) return std::unexpected(StorageError(stored.error()));
    return {};
  }

  [[nodiscard]] std::expected<void, StorageError> images(const std::vector<PersistedImage>& list) {
    for (const auto& i : list) {
      if (auto ok = image(i); !ok) return ok;
    }
    return {};
  }

  [[nodiscard]] std::expected<void, StorageError> linked(const std::vector<format::LinkedImage>& links) {
    for (const auto& l : links) {
      if (l.image) {
        if (auto ok = image(*l.image); !ok) return ok;
      }
      if (!l.collection) continue;
      for (const auto& item : l.collection->items) {
        if (auto ok = image(item.image); !ok) return ok;
      }
    }
    return {};
  }

  // A fresh spool file in the new session for the result, and the result pointed at it.
  [[nodiscard]] std::expected<void, StorageError> spool(format::ToolResultItem& result) {
    const format::SpoolPointer& pointer = *result.spool;
    auto parts = dovek_fs::path::components(pointer.path);
    if (parts.size() != 2 || parts[0] != source.session_id()) {
      return std::unexpected(StorageError(other_error("spool pointer belongs to another session")));
    }
    std::string old_path = dovek_fs::path::path_to_text(pointer.path);
    auto fd = spool::open_spool_file(pointer, source.spool_dir(), source.session_id());
    if (!fd) return std::unexpected(StorageError(fd.error()));
    auto text = dovek_fs::file::read_bounded(
        *fd, pointer.total_bytes, IoError::custom(ErrorKind::InvalidData, "spool file is larger than recorded"));
    if (!text) return std::unexpected(StorageError(text.error()));
    if (!dovek_text::is_valid_utf8(*text)) {
      return std::unexpected(
          StorageError(IoError::custom(ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    }
    auto call = dovek_formats::Uuid::v4();
    if (!call) return std::unexpected(StorageError(other_error(call.error().message)));
    spool::SpoolWriter writer(target.spool_dir(), target.session_id());
    auto spooled = writer.maybe_spool(call->to_string(), *text);
    if (!spooled) return std::unexpected(std::move(spooled.error()));
    if (!*spooled) return std::unexpected(StorageError(other_error("invalid spooled result size")));
    std::string new_path = dovek_fs::path::path_to_text((*spooled)->pointer.path);
    replace_all(result.content, old_path, new_path);
    result.spool = std::move((*spooled)->pointer);
    if (old_path.starts_with(anchor())) {
      first_moved.try_emplace(old_path, moved.size());
      moved_lengths.insert(old_path.size());
    } else {
      unanchored.push_back(moved.size());
    }
    moved.emplace_back(std::move(old_path), std::move(new_path));
    return {};
  }

  std::string anchor() const { return source.session_id() + "/"; }

  // Every moved path renamed in `s`, in the order they were moved. Only the paths found in `s`
  // are replaced, found in one pass over it: a text is not searched once for every spool file of
  // the session. The new paths name the new session, so no replacement makes an old path appear.
  void rename_in(std::string& s) const {
    if (moved.empty()) return;
    std::vector<size_t> found = unanchored;
    const std::string at_id = anchor();
    const std::string_view text = s;
    for (size_t at = text.find(at_id); at != std::string_view::npos; at = text.find(at_id, at + 1)) {
      for (size_t length : moved_lengths) {
        if (length > text.size() - at) break;
        if (auto it = first_moved.find(text.substr(at, length)); it != first_moved.end()) found.push_back(it->second);
      }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (size_t i : found) replace_all(s, moved[i].first, moved[i].second);
  }

  // The record as the fork keeps it; nothing for records that stay behind.
  [[nodiscard]] std::expected<std::optional<SessionItem>, StorageError> copy(SessionItem item) {
    switch (item.kind()) {
      case ItemKind::Meta:
        return std::unexpected(StorageError(other_error("duplicate session header")));
      case ItemKind::Usage:
      case ItemKind::GoalSet:
      case ItemKind::GoalStatus:
      case ItemKind::GoalUsage:
      case ItemKind::GoalClear:
        return std::nullopt;
      case ItemKind::User:
        if (auto ok = images(item.get<ItemKind::User>().images); !ok) return std::unexpected(std::move(ok.error()));
        break;
      case ItemKind::Assistant:
        if (auto ok = linked(item.get<ItemKind::Assistant>().linked_images); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        break;
      case ItemKind::External:
        if (const auto* text = std::get_if<format::Record::Text>(&item.get<ItemKind::External>().event)) {
          if (auto ok = linked(text->linked_images); !ok) return std::unexpected(std::move(ok.error()));
        }
        break;
      case ItemKind::ToolResult: {
        auto result = item.get<ItemKind::ToolResult>();
        if (auto ok = images(result.images); !ok) return std::unexpected(std::move(ok.error()));
        if (!result.spool) break;
        if (auto ok = spool(result); !ok) return std::unexpected(std::move(ok.error()));
        return SessionItem::make<ItemKind::ToolResult>(std::move(result));
      }
      case ItemKind::Compaction: {
        auto c = item.get<ItemKind::Compaction>();
        if (auto ok = images(c.evidence.attachments); !ok) return std::unexpected(std::move(ok.error()));
        rename_in(c.summary);
        rename_in(c.handoff);
        for (auto& m : c.evidence.user_messages) rename_in(m);
        for (auto& r : c.evidence.tool_receipts) {
          rename_in(r.arguments);
          rename_in(r.outcome);
          for (auto& change : r.committed_changes) rename_in(change);
        }
        return SessionItem::make<ItemKind::Compaction>(std::move(c));
      }
      default:
        break;
    }
    return item;
  }
};

// The `len` bytes at `offset` of `from` appended to `to`, a buffer at a time.
[[nodiscard]] std::expected<void, IoError> copy_span(int from, uint64_t offset, uint64_t len, int to) {
  char buf[64 * 1024];
  while (len > 0) {
    auto n = dovek_fs::file::read_at(from, offset, buf, static_cast<size_t>(std::min<uint64_t>(len, sizeof buf)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::custom(ErrorKind::UnexpectedEof, "transcript shrank while read"));
    if (auto ok = dovek_fs::file::write_all(to, std::string_view(buf, *n)); !ok) return ok;
    offset += *n;
    len -= *n;
  }
  return {};
}

[[nodiscard]] std::expected<void, StorageError> append_line(std::string& out, const format::SessionLine& record) {
  auto line = format::encode_line(record);
  if (!line) return std::unexpected(StorageError(format::JsonError::from(line.error())));
  out += *line;
  return {};
}

// Every line after the header, each checked against the boundary and copied.
[[nodiscard]] std::expected<void, StorageError> copy_lines(Copier& copier, std::optional<std::string_view> boundary,
                                                           std::string& out) {
  auto fd = reader::open_transcript(copier.source.path());
  if (!fd) return std::unexpected(std::move(fd.error()));
  dovek_fs::file::LineReader lines(fd->get());
  if (auto header = reader::read_header(lines); !header) return std::unexpected(std::move(header.error()));
  bool seen = false, complete = false;
  std::string line;
  for (;;) {
    auto n = lines.next(line);
    if (!n) return std::unexpected(StorageError(n.error()));
    if (*n == 0) break;
    std::string_view text = line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    auto parsed = format::read_line(text);
    if (!parsed) return std::unexpected(StorageError(format::JsonError::from(parsed.error())));
    if (boundary) {
      if (seen && parsed->turn_id && *parsed->turn_id != *boundary) break;
      if (parsed->turn_id && *parsed->turn_id == *boundary) {
        seen = true;
        if (parsed->item.kind() == ItemKind::TurnComplete) {
          complete = true;
        } else if (const auto* a = parsed->item.get_if<ItemKind::Assistant>()) {
          complete = a->tool_calls.empty() && !a->stopped_early;
        }
      }
    }
    auto kept = copier.copy(std::move(parsed->item));
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (!*kept) continue;
    parsed->item = std::move(**kept);
    if (auto ok = append_line(out, *parsed); !ok) return ok;
  }
  if (boundary && !(seen && complete)) {
    return std::unexpected(StorageError(other_error("Branch boundary must name a completed saved turn")));
  }
  return {};
}

}  // namespace

std::expected<SessionWriter, StorageError> SessionWriter::fork(const SessionWriter& source,
                                                               const dovek_config::paths::Paths& paths,
                                                               std::filesystem::path cwd,
                                                               std::optional<std::string_view> boundary) {
  format::SessionMeta header;
  if (source.pending_meta_) {
    header = *source.pending_meta_;
  } else {
    auto read = reader::read_header(source.path_);
    if (!read) return std::unexpected(std::move(read.error()));
    header = std::move(read->meta);
  }
  if (header.id != source.session_id_) {
    return std::unexpected(StorageError(other_error("source session identity mismatch")));
  }
  auto created = create_for_model_target(paths, header.model_provider, header.model, cwd);
  if (!created) return std::unexpected(std::move(created.error()));
  SessionWriter& target = *created;

  auto build = [&]() -> std::expected<std::string, StorageError> {
    if (!target.pending_meta_) return std::unexpected(StorageError(other_error("fork has no metadata")));
    auto owner = overlay::session_owner(header, source.path_);
    if (!owner) return std::unexpected(std::move(owner.error()));
    format::SessionMeta meta = *target.pending_meta_;
    meta.owner_account_id = std::move(*owner);
    meta.profile = header.profile;
    meta.forked_from = source.session_id_;
    std::string out;
    if (auto ok =
            append_line(out, {.ts = target.header_ts_, .item = SessionItem::make<ItemKind::Meta>(std::move(meta))});
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (!source.file_) {
      if (boundary)
        return std::unexpected(StorageError(other_error("Branch boundary must name a completed saved turn")));
      return out;
    }
    Copier copier{source, target, {}};
    if (auto ok = copy_lines(copier, boundary, out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  };
  auto clean_up = [&] {
    image::cleanup_for_session(target.path_);
    spool::remove_spool_dir(target.spool_dir_, target.session_id_);
  };

  auto bytes = build();
  if (!bytes) {
    clean_up();
    return std::unexpected(std::move(bytes.error()));
  }
  auto dir = dovek_fs::path::parent(target.path_);
  if (!dir || dir->empty()) {
    clean_up();
    return std::unexpected(StorageError(other_error("session path has no parent")));
  }
  if (auto ok = dovek_fs::atomic::create_private_dirs(paths.root(), *dir); !ok) {
    // A folder reached through a link is not owner-only of its own; whether the fork may be saved
    // there is the owner-only save's to say.
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) {
      clean_up();
      return std::unexpected(StorageError(ok.error()));
    }
  }
  if (auto written = dovek_fs::atomic::atomic_write_private_detailed(target.path_, *bytes); !written) {
    std::string text = "Could not finish saving fork " + target.session_id_ + ": " + written.error().error.message();
    if (written.error().committed) {
      text += "; the saved fork and its assets were retained";
    } else {
      clean_up();
    }
    return std::unexpected(StorageError(other_error(std::move(text))));
  }
  return open_existing(target.path_, target.session_id_, target.spool_dir_, std::move(cwd));
}

SessionWriter::DirSync& SessionWriter::rewind_dir_sync() {
  static DirSync sync = &dovek_fs::file::sync_dir;
  return sync;
}

std::expected<void, StorageError> SessionWriter::rewind_external(uint64_t offset, std::optional<format::Record> event) {
  auto dir = dovek_fs::path::parent(path_);
  if (!dir) return std::unexpected(StorageError(other_error("session directory missing")));

  auto made = dovek_fs::file::make_temp_file(*dir, O_RDWR | O_APPEND, 0600);
  if (!made) return std::unexpected(StorageError(std::move(made.error())));
  dovek_fs::file::Fd& out = made->fd;
  const std::filesystem::path& temp = made->path;

  std::set<std::string> kept_turns;
  std::set<std::filesystem::path> referenced;
  std::vector<format::SpoolPointer> dropped;
  uint64_t end = 0;
  auto rewrite = [&]() -> std::expected<void, StorageError> {
    auto in = reader::open_transcript(path_);
    if (!in) return std::unexpected(std::move(in.error()));
    dovek_fs::file::LineReader lines(in->get());
    std::string line;
    // The last kept line when it has no line feed (another run sharing the file died part way
    // through it): its length, and whether it reads as a record.
    std::optional<std::pair<uint64_t, bool>> torn;
    for (;;) {
      uint64_t start = lines.consumed();
      // Only a held line may be a record; any other is copied from the file when kept, so a huge
      // one (a sparse run of zero bytes) is never held whole.
      auto next = reader::next_line(lines, line);
      if (!next) return std::unexpected(std::move(next.error()));
      if (next->bytes == 0) break;
      std::optional<format::SessionLine> parsed;
      if (next->held) {
        if (auto read = format::read_line(line)) parsed = std::move(*read);
      }
      bool keep;
      if (start < offset) {
        keep = true;
        if (parsed && parsed->turn_id) kept_turns.insert(*parsed->turn_id);
      } else {
        keep = parsed && parsed->turn_id && kept_turns.contains(*parsed->turn_id);
      }
      if (keep) {
        auto copied = next->held && next->blanks == 0 ? dovek_fs::file::write_all(out.get(), line)
                                                      : copy_span(in->get(), start, next->bytes, out.get());
        if (!copied) return std::unexpected(StorageError(copied.error()));
        torn.reset();
        if (!next->whole) torn.emplace(next->bytes, parsed.has_value());
      }
      if (!parsed) continue;
      const auto* ext = parsed->item.get_if<ItemKind::External>();
      const auto* done = ext ? std::get_if<format::Record::ToolCompleted>(&ext->event) : nullptr;
      if (done == nullptr || !done->spool) continue;
      if (keep) {
        referenced.insert(done->spool->path);
      } else {
        dropped.push_back(*done->spool);
      }
    }
    // Nothing may be glued onto a torn last line, which would lose both: neither the event nor
    // the next append, which takes the new file for this writer's own. A tail that reads as a
    // record gets its line feed, any other is cut off, as the reader skips it.
    if (torn) {
      if (torn->second) {
        if (auto ok = dovek_fs::file::write_all(out.get(), "\n"); !ok) return std::unexpected(StorageError(ok.error()));
      } else {
        auto size = dovek_fs::file::file_size(out.get());
        if (!size) return std::unexpected(StorageError(size.error()));
        if (auto ok = dovek_fs::file::truncate(out.get(), *size - torn->first); !ok) {
          return std::unexpected(StorageError(ok.error()));
        }
      }
    }
    if (event) {
      auto encoded = format::encode_line(
          {.ts = dovek_formats::Timestamp::now(), .item = SessionItem::make<ItemKind::External>(std::move(*event))});
      if (!encoded) return std::unexpected(StorageError(format::JsonError::from(encoded.error())));
      if (auto ok = dovek_fs::file::write_all(out.get(), *encoded); !ok) {
        return std::unexpected(StorageError(ok.error()));
      }
    }
    if (auto ok = dovek_fs::file::full_sync(out.get()); !ok) return std::unexpected(StorageError(ok.error()));
    auto size = dovek_fs::file::file_size(out.get());
    if (!size) return std::unexpected(StorageError(size.error()));
    end = *size;
    if (auto moved = dovek_fs::file::rename(temp, path_); !moved) return std::unexpected(StorageError(moved.error()));
    return {};
  };
  if (auto ok = rewrite(); !ok) {
    out = {};
    (void)dovek_fs::file::remove_file(temp);
    return ok;
  }
  file_ = std::move(out);
  // The saved length belonged to the old file: kept, a later rollback would cut the new file to
  // it, or pad it with zero bytes. It goes with the switch, whatever the directory flush does.
  rollback_len_.reset();
  // The whole new file is this writer's, ending with a whole line. The end of its last line in
  // the old file means nothing here: matching the new size by chance, it told the next append
  // that nothing followed its own lines.
  own_end_ = end;
  if (auto ok = rewind_dir_sync()(*dir); !ok) return std::unexpected(StorageError(ok.error()));
  for (const auto& pointer : dropped) {
    if (!referenced.contains(pointer.path)) spool::cleanup_spool_pointer(spool_dir_, session_id_, pointer);
  }
  return {};
}

}  // namespace dovek_session_store::writer
