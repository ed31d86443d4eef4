#include "session-store/index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"
#include "log/log.h"
#include "session-store/format/line.h"
#include "session-store/format/title.h"
#include "session-store/image.h"
#include "session-store/overlay.h"
#include "session-store/reader.h"
#include "session-store/root_lifecycle.h"
#include "session-store/spool.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_session_store::index {

namespace {

using dovek_fs::io::IoError;
using format::ItemKind;

constexpr std::string_view kTarget = "dovek_session_store::index";

// The file name's bytes within the path's own storage; none for "", "." and "..".
std::optional<std::string_view> file_name_of(const std::filesystem::path& path) {
  std::string_view s = path.native();
  size_t slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The stem and extension as the usual file-name split gives them: a name whose only '.' leads
// has no extension.
std::pair<std::string_view, std::optional<std::string_view>> split_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The transcript names of `dir` (extension "jsonl"), in ascending byte order; a missing
// directory has none. Names are sorted and matched before any becomes a path: a store of
// thousands of sessions is listed on the way to every run that resumes or retains.
[[nodiscard]] std::expected<std::vector<std::string>, IoError> session_file_names(const std::filesystem::path& dir) {
  auto names = dovek_fs::file::entry_names(dir);
  if (!names) {
    if (names.error().kind() == dovek_fs::io::ErrorKind::NotFound) return std::vector<std::string>{};
    return std::unexpected(std::move(names.error()));
  }
  std::erase_if(*names, [](const std::string& name) {
    auto ext = split_extension(name).second;
    return !ext || *ext != "jsonl";
  });
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

// The part of a file name's stem after its first '-'.
std::optional<std::string_view> session_id_from_name(std::string_view name) {
  std::string_view stem = split_extension(name).first;
  if (!dovek_text::is_valid_utf8(stem)) return std::nullopt;
  size_t dash = stem.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return stem.substr(dash + 1);
}

// The texts a line must hold to be looked at for a title.
constexpr std::string_view kExternalKind = R"("kind":"external")";
constexpr std::string_view kUserKind = R"("kind":"user")";
constexpr std::string_view kShellKind = R"("kind":"user_shell")";

bool may_give_title(std::string_view line) {
  for (std::string_view f : {kExternalKind, kUserKind, kShellKind}) {
    if (line.find(f) != std::string_view::npos) return true;
  }
  return false;
}

// The title a counted line gives, if any. The substring test keeps the parse off most lines.
std::optional<std::string> title_of(std::string_view line) {
  if (line.find(kExternalKind) != std::string_view::npos) {
    auto parsed = format::read_line(line);
    if (!parsed) return std::nullopt;
    const auto* ext = parsed->item.get_if<ItemKind::External>();
    if (ext == nullptr) return std::nullopt;
    if (const auto* user = std::get_if<format::Record::User>(&ext->event)) return format::derive_title(user->text);
    return std::nullopt;
  }
  if (line.find(kUserKind) != std::string_view::npos) {
    auto parsed = format::read_line(line);
    if (!parsed) return std::nullopt;
    if (const auto* user = parsed->item.get_if<ItemKind::User>()) return format::derive_title(user->text);
    return std::nullopt;
  }
  if (line.find(kShellKind) != std::string_view::npos) {
    auto parsed = format::read_line(line);
    if (!parsed) return std::nullopt;
    if (const auto* run = parsed->item.get_if<ItemKind::UserShell>()) return format::derive_title("! " + run->command);
  }
  return std::nullopt;
}

struct Skip {
  std::string error;
};

// What counting needs of a line that is not kept, taken in the pieces it is read in: whether it
// holds anything but white space and, for a whole line, whether it is UTF-8. A character that a
// piece cuts short is carried into the next one.
class LineShape {
 public:
  // With `titled`, whether the line holds a text that may give a title is followed as well.
  explicit LineShape(bool titled) : looks_(titled) {}

  void feed(std::string_view piece) {
    if (looks_ && !may_give_title_) {
      // A text cut between two pieces is found in the end of the one and the start of the next.
      std::string seam = tail_;
      seam.append(piece.substr(0, std::min(piece.size(), kSeam)));
      may_give_title_ = may_give_title(seam) || may_give_title(piece);
      tail_.append(piece.substr(piece.size() - std::min(piece.size(), kSeam)));
      if (tail_.size() > kSeam) tail_.erase(0, tail_.size() - kSeam);
    }
    std::string_view work = piece;
    if (!carry_.empty()) {
      joined_ = carry_;
      joined_.append(piece);
      work = joined_;
    }
    size_t cut = dovek_text::partial_char_at_end(work);
    std::string_view body = work.substr(0, work.size() - cut);
    if (utf8_ && !dovek_text::is_valid_utf8(body)) utf8_ = false;
    if (!counted_ && !dovek_text::trim_end_white_space(body).empty()) counted_ = true;
    if (cut == 0) {
      carry_.clear();
    } else {
      carry_ = std::string(work.substr(work.size() - cut));
    }
    whole_ = piece.ends_with('\n');
  }
  bool whole() const { return whole_; }
  // A character cut short by the end of the line is neither UTF-8 nor white space.
  bool utf8() const { return utf8_ && carry_.empty(); }
  bool counted() const { return counted_ || !carry_.empty(); }
  bool title_text() const { return may_give_title_; }

 private:
  static constexpr size_t kSeam = kShellKind.size() - 1;  // the longest text but one byte
  std::string carry_, joined_, tail_;
  bool utf8_ = true, counted_ = false, whole_ = false;
  bool looks_, may_give_title_ = false;
};

// A transcript that another run removed since it was listed (runs that start together share the
// age pass): nothing is left to judge or remove, and nothing failed.
bool gone(const StorageError& e) {
  const IoError* io = e.io();
  return io && io->kind() == dovek_fs::io::ErrorKind::NotFound;
}

// Nothing when the session lies in another working directory.
[[nodiscard]] std::expected<std::optional<SessionSummary>, Skip> summarize(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& cwd) {
  // Not blocking: a FIFO standing in for a transcript is refused, not waited on.
  auto fd = reader::open_transcript(path);
  // Removed since it was listed (another run's retention): no session to show.
  if (!fd && gone(fd.error())) return std::nullopt;
  if (!fd) return std::unexpected(Skip{fd.error().message()});
  dovek_fs::file::LineReader lines(fd->get());
  auto header = reader::read_header(lines);
  if (!header) return std::unexpected(Skip{header.error().message()});
  if (cwd && !dovek_fs::path::same_components(header->meta.cwd, *cwd)) return std::nullopt;

  SessionSummary s;
  std::optional<format::ExternalAgent> backend;
  std::string line;
  for (;;) {
    // Past the first record, a line is read in pieces and not held: it is only counted, unless it
    // holds a text that may give a still missing title, and then it is read again whole. A line of
    // gigabytes costs the reader's buffer.
    if (s.message_count > 0) {
      const uint64_t start = lines.consumed();
      LineShape shape(/*titled=*/!s.title);
      for (;;) {
        auto piece = lines.next_piece();
        if (!piece) return std::unexpected(Skip{piece.error().message()});
        if (piece->empty()) break;
        shape.feed(*piece);
        if (shape.whole()) break;
      }
      if (shape.whole() && !shape.utf8()) return std::unexpected(Skip{"stream did not contain valid UTF-8"});
      if (shape.counted()) {
        ++s.message_count;
        if (shape.title_text()) {
          auto again = dovek_fs::file::read_span_at(fd->get(), start, lines.consumed() - start);
          if (!again) return std::unexpected(Skip{again.error().message()});
          s.title = title_of(dovek_text::trim_end_white_space(*again));
        }
      }
      if (!shape.whole()) break;
      continue;
    }
    auto next = reader::next_line(lines, line);
    if (!next) return std::unexpected(Skip{next.error().message()});
    if (next->bytes == 0) break;
    if (!next->held) {
      // A line that opens no record is counted, and gives neither a backend nor a title.
      if (next->whole && !next->utf8) return std::unexpected(Skip{"stream did not contain valid UTF-8"});
      if (next->blank) continue;
      ++s.message_count;
      continue;
    }
    // A last line cut by a crash, inside a character too, is counted like any other; only whole
    // lines must be UTF-8.
    if (next->whole && !dovek_text::is_valid_utf8(line)) {
      return std::unexpected(Skip{"stream did not contain valid UTF-8"});
    }
    std::string_view text = dovek_text::trim_end_white_space(line);
    if (text.empty()) continue;
    if (++s.message_count == 1) {
      if (auto parsed = format::read_line(text)) {
        if (const auto* ext = parsed->item.get_if<ItemKind::External>()) {
          if (const auto* opened = std::get_if<format::Record::Opened>(&ext->event)) backend = opened->backend;
        }
      }
    }
    if (!s.title) s.title = title_of(text);
  }

  auto overlay = overlay::read_overlay(path);
  if (!overlay) {
    dovek_log::warn(kTarget, "unreadable session title",
                    {{"path", dovek_fs::path::path_to_text(path)}, {"error", overlay.error().message()}});
  } else if (overlay->title) {
    s.title = std::move(overlay->title);
  }

  static constexpr std::string_view kBackends[] = {"codex", "pi", "claude"};
  s.model = backend ? std::string(kBackends[static_cast<size_t>(*backend)]) + "/" + header->meta.model
                    : std::move(header->meta.model);
  s.id = std::move(header->meta.id);
  s.path = path;
  s.cwd = std::move(header->meta.cwd);
  s.owner_account_id = std::move(header->meta.owner_account_id);
  s.started_at = header->ts;
  return s;
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, IoError> read_session_dir(const std::filesystem::path& dir) {
  auto names = session_file_names(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<std::filesystem::path> out;
  out.reserve(names->size());
  for (const auto& name : *names) out.push_back(dir / name);
  return out;
}

std::optional<std::string_view> session_id_from_path(const std::filesystem::path& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  return session_id_from_name(*name);
}

std::expected<std::filesystem::path, StorageError> resolve_prefix(const dovek_config::paths::Paths& paths,
                                                                  std::string_view prefix) {
  std::string wanted = dovek_text::to_ascii_lower(dovek_text::trim_white_space(prefix));
  if (wanted.size() < kMinPrefixBytes)
    return std::unexpected(StorageError::prefix_too_short(kMinPrefixBytes, wanted.size()));
  auto names = session_file_names(paths.sessions_dir());
  if (!names) return std::unexpected(StorageError(names.error()));
  const std::string* found = nullptr;
  uint64_t count = 0;
  for (const auto& name : *names) {
    auto id = session_id_from_name(name);
    if (!id || !id->starts_with(wanted)) continue;
    if (++count == 1) found = &name;
  }
  if (count == 0) return std::unexpected(StorageError::not_found(std::move(wanted)));
  if (count > 1) return std::unexpected(StorageError::ambiguous(count));
  return paths.sessions_dir() / *found;
}

std::optional<SessionSummary> find_summary(const dovek_config::paths::Paths& paths, std::string_view id) {
  auto path = resolve_prefix(paths, id);
  if (!path) return std::nullopt;
  auto summary = summarize(*path, std::nullopt);
  if (!summary || !*summary) return std::nullopt;
  return std::move(**summary);
}

std::expected<std::vector<SessionSummary>, StorageError> list(const dovek_config::paths::Paths& paths,
                                                              const std::optional<std::filesystem::path>& cwd) {
  auto files = read_session_dir(paths.sessions_dir());
  if (!files) return std::unexpected(StorageError(files.error()));
  std::vector<SessionSummary> out;
  out.reserve(files->size());
  for (const auto& p : *files) {
    auto s = summarize(p, cwd);
    if (!s) {
      dovek_log::warn(kTarget, "skipping unsummarizable session file",
                      {{"path", dovek_fs::path::path_to_text(p)}, {"error", s.error().error}});
      continue;
    }
    if (*s) out.push_back(std::move(**s));
  }
  return out;
}

std::expected<bool, StorageError> delete_session(const dovek_config::paths::Paths& paths, std::string_view id,
                                                 const std::filesystem::path& transcript) {
  auto lock = root_lifecycle::lock_inactive_root(paths.root() / "root-agents", id);
  if (!lock)
    return std::unexpected(StorageError(IoError::custom(dovek_fs::io::ErrorKind::Other, lock.error().message())));
  if (!*lock) return false;
  if (auto removed = dovek_fs::file::remove_file(transcript); !removed) {
    return std::unexpected(StorageError(removed.error()));
  }
  spool::remove_spool_dir(paths.root() / "tool_outputs", id);
  image::cleanup_for_session(transcript);
  overlay::cleanup_overlay_for_session(transcript);
  cleanup_subagents_for(paths.root() / "subagents", id);
  root_lifecycle::remove_root_state(std::move(**lock));
  return true;
}

void cleanup_subagents_for(const std::filesystem::path& subagents_dir, std::string_view root_session_id) {
  if (auto ok = dovek_fs::path::validate_path_component(root_session_id, "root_session_id"); !ok) {
    dovek_log::warn(kTarget, "retention: refusing invalid root session id for subagent cleanup",
                    {{"error", ok.error().message()}});
    return;
  }
  std::filesystem::path dir = subagents_dir / std::string(root_session_id);
  auto removed = dovek_fs::file::remove_dir_all(dir);
  if (!removed && removed.error().raw_os_error() != ENOENT) {
    dovek_log::warn(kTarget, "retention: failed to remove subagent transcripts",
                    {{"path", dovek_fs::path::path_to_text(dir)}, {"error", removed.error().message()}});
  }
}

namespace {

struct Kept {
  std::string id;
  const std::string* name;  // of the transcript in `sessions`
  dovek_formats::Timestamp ts;
};

// Calls `each` with every entry of `dir`; false when the directory could not be listed (a
// missing one silently).
template <class F>
bool for_each_entry(const std::filesystem::path& dir, std::string_view failure, F each) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      dovek_log::warn(
          kTarget, failure,
          {{"path", dovek_fs::path::path_to_text(dir)}, {"error", IoError::from_errno(ec.value()).message()}});
    }
    return false;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    each(*it);
  }
  return true;
}

// The header of the transcript `name` in the directory `dir` (opened, or its opening's failure).
[[nodiscard]] std::expected<reader::Header, StorageError> header_of(
    const std::expected<dovek_fs::file::Fd, IoError>& dir, const std::string& name) {
  if (!dir) return std::unexpected(StorageError(dir.error()));
  auto fd = reader::open_transcript(*dir, name);
  if (!fd) return std::unexpected(std::move(fd.error()));
  dovek_fs::file::LineReader lines(fd->get());
  return reader::read_header(lines);
}

bool earlier(const dovek_formats::Timestamp& a, const dovek_formats::Timestamp& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
}

}  // namespace

std::expected<RetentionListing, StorageError> list_for_retention(const dovek_config::paths::Paths& paths) {
  auto names = session_file_names(paths.sessions_dir());
  if (!names) return std::unexpected(StorageError(names.error()));
  return RetentionListing{std::move(*names)};
}

std::expected<void, StorageError> apply_retention(const dovek_config::paths::Paths& paths) {
  auto listing = list_for_retention(paths);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return apply_retention(paths, *listing);
}

std::expected<void, StorageError> apply_retention(const dovek_config::paths::Paths& paths,
                                                  const RetentionListing& listing) {
  const std::filesystem::path sessions = paths.sessions_dir();
  const std::vector<std::string>* names = &listing.names;
  std::set<std::string, std::less<>> known;
  for (const auto& name : *names) {
    if (auto id = session_id_from_name(name)) known.emplace(*id);
  }

  // The one listing serves both the known ids and the headers, which are opened by name in the
  // directory: thousands of transcripts are read here.
  std::vector<Kept> kept;
  auto dir = dovek_fs::file::open(sessions, O_RDONLY | O_DIRECTORY);
  for (const auto& name : *names) {
    auto header = header_of(dir, name);
    if (!header && gone(header.error())) continue;
    if (!header) {
      dovek_log::warn(kTarget, "retention: skipping malformed session header",
                      {{"path", dovek_fs::path::path_to_text(sessions / name)}, {"error", header.error().message()}});
      continue;
    }
    kept.push_back(Kept{std::move(header->meta.id), &name, header->ts});
  }

  auto unknown = [&](const std::filesystem::path& entry) {
    std::string name = entry.filename().native();
    return std::make_pair(dovek_text::is_valid_utf8(name), !known.contains(name));
  };
  for_each_entry(paths.root() / "subagents", "retention: failed to list subagent transcripts",
                 [&](const std::filesystem::directory_entry& e) {
                   std::error_code ec;
                   if (!e.is_directory(ec)) return;
                   auto [utf8, orphan] = unknown(e.path());
                   if (utf8 && !orphan) return;
                   std::filesystem::remove_all(e.path(), ec);
                   if (ec) {
                     dovek_log::warn(kTarget, "retention: failed to remove orphaned subagent transcripts",
                                     {{"path", dovek_fs::path::path_to_text(e.path())},
                                      {"error", IoError::from_errno(ec.value()).message()}});
                   }
                 });
  std::filesystem::path root_agents = paths.root() / "root-agents";
  for_each_entry(root_agents, "retention: failed to list root-agent state",
                 [&](const std::filesystem::directory_entry& e) {
                   auto [utf8, orphan] = unknown(e.path());
                   if (!utf8 || !orphan) return;
                   std::string name = e.path().filename().native();
                   auto lock = root_lifecycle::lock_inactive_root(root_agents, name);
                   if (!lock) {
                     dovek_log::warn(kTarget, "retention: failed to clean orphan root-agent state",
                                     {{"session_id", name}, {"error", lock.error().message()}});
                     return;
                   }
                   if (*lock) root_lifecycle::remove_root_state(std::move(**lock));
                 });

  if (kept.size() <= kRetainedSessions) return {};
  dovek_formats::Timestamp cutoff = dovek_formats::Timestamp::now();
  cutoff.seconds -= kMaxSessionAgeDays * 86400;
  // Oldest first: the newest 500 are exempt, so only the older part is judged by age.
  for (size_t i = 0; i < kept.size() - kRetainedSessions; ++i) {
    const Kept& k = kept[i];
    if (!earlier(k.ts, cutoff)) continue;
    const std::filesystem::path path = sessions / *k.name;
    auto deleted = delete_session(paths, k.id, path);
    if (!deleted && !gone(deleted.error())) {
      dovek_log::warn(kTarget, "retention: failed to remove session",
                      {{"path", dovek_fs::path::path_to_text(path)}, {"error", deleted.error().message()}});
    }
  }
  return {};
}

}  // namespace dovek_session_store::index
