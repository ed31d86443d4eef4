/*
 * Applies parsed hunks to the workspace in order and renders an applied change as numbered text.
 * apply_hunks first checks the limits and resolves every path, then takes one hunk at a time: it
 * reads the old file, builds the new text and the preview rows, lists the disk work as Mutation
 * steps, runs them and reports the change. updated_text does the matching for updates, and
 * write_atomically puts new contents in place. Hunks already carried out stay on disk when a later
 * one fails, and they travel back in ApplyError::committed.
 */
#include "dovek-tools/workspace/apply_patch/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dovek-tools/workspace/apply_patch/seek.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "text/utf8.h"

namespace dovek_tools::apply_patch {

namespace fs = std::filesystem;
using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;
using parser::ChunkLineKind;

namespace wire {

// Starts with change.line() and adds rows only for the alternatives that have a lines member.
// Numbers are right-aligned to the widest one: with rows 9 and 10 the width is 2, so 9 gets one
// leading space.
std::string encode(const applier::AppliedChange& change) {
  std::string out = change.line();
  const std::vector<applier::ChangeLine>* lines = std::visit(
      [](const auto& v) -> const std::vector<applier::ChangeLine>* {
        if constexpr (requires { v.lines; }) return &v.lines;
        else return nullptr;
      },
      change.value);
  if (!lines) return out;
  uint64_t max = 0;
  for (const auto& l : *lines) max = std::max(max, l.number);
  size_t width = std::to_string(max).size();
  for (const auto& l : *lines) {
    std::string n = std::to_string(l.number);
    out += '\n';
    out.append(width - std::min(width, n.size()), ' ');
    out += n;
    out += ' ';
    out += l.kind == applier::ChangeLineKind::Added ? '+' : l.kind == applier::ChangeLineKind::Removed ? '-' : ' ';
    out += ' ';
    out += l.text;
  }
  return out;
}

}  // namespace wire

namespace applier {

namespace {

// Bytes: 4 MiB for one source file, 16 MiB for all reads of one apply_hunks call. kFileBudget also
// caps the text an update produces. The error messages spell out these numbers, so change them
// together.
constexpr uint64_t kFileBudget = 4194304, kCallBudget = 16777216;

struct ChangeLines {
  std::vector<ChangeLine> lines;
  uint64_t cost = 0;
  bool truncated = false;
  void add(ChangeLineKind kind, uint64_t number, std::string_view text) {
    if (truncated) return;
    // Each row is charged 64 bytes on top of its text, so empty lines use up the limit too: 64 of
    // them cost exactly 4096 and fit, and the 65th becomes the marker row. Later rows are dropped,
    // even short ones.
    cost += text.size() + 64;
    if (cost <= 4096) {
      lines.push_back(ChangeLine{std::string(text), number, kind});
    } else {
      truncated = true;
      lines.push_back(
          ChangeLine{"[diff preview omitted: byte limit; full preview unavailable]", number, ChangeLineKind::Context});
    }
  }
};

struct SourceLine {
  std::string text;
  std::string ending;
};

// Splits at \n, \r\n and a lone \r, keeping each ending beside its text so that untouched lines
// can be written back unchanged. "a\r\nb" gives two lines, the second with an empty ending; "a\n"
// gives just one, with no empty line after it.
std::vector<SourceLine> split_source(std::string_view t) {
  std::vector<SourceLine> out;
  size_t i = 0, start = 0;
  while (i < t.size()) {
    if (t[i] == '\n') {
      out.push_back({std::string(t.substr(start, i - start)), "\n"});
      start = ++i;
    } else if (t[i] == '\r') {
      bool crlf = i + 1 < t.size() && t[i + 1] == '\n';
      out.push_back({std::string(t.substr(start, i - start)), crlf ? "\r\n" : "\r"});
      i += crlf ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < t.size()) out.push_back({std::string(t.substr(start)), ""});
  return out;
}

// Replaces old_count old lines from the zero-based index start. An old_count of 0 is a pure
// insertion before start.
struct Replacement {
  size_t start, old_count;
  std::vector<std::string> lines;
};

struct Mutation {
  bool write;
  fs::path target;
  std::string display;
  std::string contents;
  // The file whose permission bits the new one takes, set for a move. When unset, they come from
  // the target itself if it exists.
  std::optional<fs::path> mode_from;
  bool missing_is_not_found = false;
};

// What a removal takes away: the entry the patch names. A symbolic link goes, and the file it
// leads to, which may lie anywhere, stays as it is.
fs::path removal_target(const path_policy::PathPolicy& policy, const std::string& path, const fs::path& resolved) {
  auto entry = policy.resolve_entry(path);
  if (!entry) return resolved;
  auto st = dovek_fs::file::symlink_status(*entry);
  return st && S_ISLNK(st->st_mode) ? *entry : resolved;
}

ApplyErrorKind io(std::string path, IoError e) {
  return ApplyErrorKind{ApplyErrorKind::Io{std::move(path), std::move(e)}};
}
ApplyErrorKind message(std::string m) { return ApplyErrorKind{ApplyErrorKind::Other{std::move(m)}}; }

// Writes a temporary file and renames it over the target, so a reader finds the old contents or
// the new ones, not a half-written file. A failure up to and including the rename leaves the
// target as it was, though folders created on the way stay.
[[nodiscard]] std::expected<void, IoError> write_atomically(const Mutation& m) {
  fs::path parent = m.target.parent_path();
  if (parent.empty() || m.target.filename().empty())
    return std::unexpected(IoError::custom(ErrorKind::Other, "patch target has no parent"));
  // The rename below would put a plain file in place of a FIFO, a socket or a device (the target
  // is reached through its links, so a link to /dev/zero names /dev/zero): only a regular file is
  // replaced. A folder is left to the rename, which refuses it with the system's own error.
  if (auto st = dovek_fs::file::status(m.target); st && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode))
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "not a regular file"));
  std::optional<mode_t> mode;
  const fs::path& from = m.mode_from ? *m.mode_from : m.target;
  // Only the permission bits are carried over. A missing target is normal for a new file and
  // leaves mode unset, but a missing mode_from is an error, since the caller named that file as
  // the model.
  if (auto st = dovek_fs::file::status(from)) mode = st->st_mode & 0777;
  else if (st.error().raw_os_error() != ENOENT || m.mode_from) return std::unexpected(st.error());
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  // Created in the target's own folder because a rename cannot cross file systems.
  auto temp = dovek_fs::file::make_temp_file(parent, O_WRONLY, 0666);
  if (!temp) return std::unexpected(std::move(temp.error()));
  dovek_fs::file::Fd& fd = temp->fd;
  const fs::path& tmp = temp->path;
  auto fail = [&](IoError e) -> std::expected<void, IoError> {
    (void)fd.close();
    (void)dovek_fs::file::remove_file(tmp);
    return std::unexpected(std::move(e));
  };
  if (auto w = dovek_fs::file::write_all(fd.get(), m.contents); !w) return fail(w.error());
  if (mode) {
    if (auto r = dovek_fs::file::set_mode(fd, *mode); !r) return fail(r.error());
  }
  // Flushed before the rename, so that a crash does not leave the target's name on data that never
  // reached the disk.
  if (auto s = dovek_fs::file::full_sync(fd.get()); !s) return fail(s.error());
  if (auto c = fd.close(); !c) {
    (void)dovek_fs::file::remove_file(tmp);
    return std::unexpected(c.error());
  }
  if (auto moved = dovek_fs::file::rename(tmp, m.target); !moved) {
    (void)dovek_fs::file::remove_file(tmp);
    return moved;
  }
  (void)dovek_fs::file::sync_dir(parent);
  return {};
}

// New text of an update, the replacements' change rows filled into `rows`.
[[nodiscard]] std::expected<std::string, ApplyErrorKind> updated_text(const parser::UpdateFile& u, std::string_view old,
                                                                      ChangeLines& rows) {
  std::vector<SourceLine> src = split_source(old);
  // The first line ending in the file is used for all inserted lines, so a file that starts with
  // CRLF gets CRLF. A file without any line break gets \n.
  std::string style = "\n";
  for (const auto& l : src)
    if (!l.ending.empty()) {
      style = l.ending;
      break;
    }
  std::vector<std::string> texts;
  texts.reserve(src.size());
  for (const auto& l : src) texts.push_back(l.text);
  seek::Lines file(texts);

  std::vector<Replacement> reps;
  std::vector<size_t> positions;
  std::vector<std::vector<std::string>> olds;  // the old lines each chunk matched
  // Searches start here and each matched chunk moves it past its old lines, so chunks are expected
  // in file order.
  size_t cursor = 0;
  for (size_t k = 0; k < u.chunks.size(); ++k) {
    const parser::UpdateChunk& c = u.chunks[k];
    if (c.change_context) {
      auto at = file.seek({*c.change_context}, cursor, /*eof=*/false);
      if (!at)
        return std::unexpected(ApplyErrorKind{
            ApplyErrorKind::ContextNotMatched{k, u.path, "failed to find context '" + *c.change_context + "'"}});
      cursor = *at + 1;
    }
    if (c.old_lines.empty()) {
      // An insertion goes right below the @@ context line if there is one, else to the end of the
      // file but ahead of a final blank line: "a\n\n" splits into "a" and "", so pos is 1.
      size_t pos = c.change_context                           ? cursor
                   : (!texts.empty() && texts.back().empty()) ? texts.size() - 1
                                                              : texts.size();
      reps.push_back({pos, 0, c.new_lines});
      positions.push_back(pos);
      continue;
    }
    std::vector<std::string> old_lines = c.old_lines, new_lines = c.new_lines;
    auto m = file.seek(old_lines, cursor, c.is_end_of_file);
    // split_source yields no empty line after the last line break, yet a patch may show one there.
    // For the file "a\nb\n", old lines "b" and "" find nothing, so the search is repeated with "b"
    // alone, and a trailing blank in new_lines goes as well.
    if (!m && old_lines.back().empty()) {
      std::vector<std::string> shorter(old_lines.begin(), old_lines.end() - 1);
      m = file.seek(shorter, cursor, c.is_end_of_file);
      if (m) {
        old_lines = std::move(shorter);
        if (!new_lines.empty() && new_lines.back().empty()) new_lines.pop_back();
      }
    }
    if (!m) {
      std::string joined;
      for (size_t i = 0; i < c.old_lines.size(); ++i) joined += (i ? "\n" : "") + c.old_lines[i];
      return std::unexpected(
          ApplyErrorKind{ApplyErrorKind::ContextNotMatched{k, u.path, "failed to find expected lines:\n" + joined}});
    }
    // Replacement runs between context lines; context is never rewritten.
    size_t oi = 0, ni = 0, ro = 0, rn = 0;
    // oi and ni walk the old and new lines; ro and rn mark where the current run of changes began.
    // Take the file a, b, c and the chunk " a", "-b", "+B", " c" matched at 0: line a moves ro and
    // rn to 1, b and B bring oi and ni to 2, and at c the run is stored with start 1, old_count 1
    // and the line B.
    bool changed = false;
    for (const auto& [kind, text] : c.lines) {
      if (kind == ChunkLineKind::Context) {
        if (oi >= old_lines.size() || ni >= new_lines.size()) break;
        if (changed)
          reps.push_back({*m + ro, oi - ro, std::vector<std::string>(new_lines.begin() + rn, new_lines.begin() + ni)});
        ++oi;
        ++ni;
        ro = oi;
        rn = ni;
        changed = false;
      } else if (kind == ChunkLineKind::Added) {
        ++ni;
        changed = true;
      } else {
        ++oi;
        changed = true;
      }
    }
    // Stores a run that no context line closed, as when the chunk ends in changes. After a closing
    // context line ro and rn stand at the ends, and nothing is added.
    if (ro < old_lines.size() || rn < new_lines.size())
      reps.push_back({*m + ro, old_lines.size() - std::min(ro, old_lines.size()),
                      std::vector<std::string>(new_lines.begin() + std::min(rn, new_lines.size()), new_lines.end())});
    positions.push_back(*m);
    cursor = *m + old_lines.size();
  }
  std::stable_sort(reps.begin(), reps.end(),
                   [](const Replacement& a, const Replacement& b) { return a.start < b.start; });
  // Once sorted, comparing neighbours is enough. A replacement at 4 with two old lines reaches 6,
  // so the next one may start at 6 but not at 5.
  for (size_t i = 1; i < reps.size(); ++i)
    if (reps[i].start < reps[i - 1].start + reps[i - 1].old_count)
      return std::unexpected(ApplyErrorKind{ApplyErrorKind::OverlappingEdit{u.path}});

  int64_t shift = 0;
  for (size_t k = 0; k < u.chunks.size(); ++k) {
    const auto& c = u.chunks[k];
    uint64_t p = positions[k];
    uint64_t on = p + 1;
    int64_t nn = std::max<int64_t>(1, static_cast<int64_t>(p) + 1 + shift);
    uint64_t nnu = static_cast<uint64_t>(nn);
    // Both arms are views: a std::string arm would make the result a temporary copy.
    auto old_text = [&](uint64_t n) -> std::string_view {
      // A chunk matched without its trailing blank line still holds that line in c.lines, so n can
      // pass the last line of the file; the row is then empty.
      return n >= 1 && n <= texts.size() ? std::string_view(texts[n - 1]) : std::string_view();
    };
    for (const auto& [kind, text] : c.lines) {
      if (kind == ChunkLineKind::Context) {
        rows.add(ChangeLineKind::Context, nnu, old_text(on));
        ++on;
        ++nnu;
      } else if (kind == ChunkLineKind::Added) {
        rows.add(ChangeLineKind::Added, nnu, text);
        ++nnu;
      } else {
        rows.add(ChangeLineKind::Removed, on, old_text(on));
        ++on;
      }
    }
    shift += static_cast<int64_t>(c.added) - static_cast<int64_t>(c.removed);
  }
  // The replacements are sorted and apart, so one walk over the old lines writes the new text.
  std::string out;
  // Copies old lines with their own endings. A last line without one gets style, so a result that
  // is not empty ends in a line break even if the old file did not.
  auto keep = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      out += src[i].text;
      out += src[i].ending.empty() ? style : src[i].ending;
    }
  };
  size_t next = 0;
  for (const auto& r : reps) {
    size_t s = std::min(r.start, src.size());
    keep(next, s);
    for (const auto& l : r.lines) {
      out += l;
      out += style;
    }
    next = std::max(next, std::min(s + r.old_count, src.size()));
  }
  keep(next, src.size());
  return out;
}

}  // namespace

// Limits and paths are checked for the whole patch before the first read or write, so a refused
// path in the last hunk stops the call with nothing changed. on_change runs once per finished
// hunk, after its disk steps.
std::expected<std::vector<AppliedChange>, ApplyError> apply_hunks(
    const std::vector<parser::Hunk>& hunks, const path_policy::PathPolicy& policy,
    const dovek_execution_contracts::cancel::CancelToken& cancel,
    const std::function<void(const AppliedChange&)>& on_change) {
  std::vector<AppliedChange> committed;
  auto fail = [&](ApplyErrorKind k) { return std::unexpected(ApplyError{std::move(k), std::move(committed)}); };
  if (hunks.size() > 32) return fail(message("operation limit: at most 32 operations; split the patch"));
  size_t total = 0;
  // total runs on across all paths, move destinations included: eight paths of 1024 bytes use up
  // the 8192 exactly. The explicit length 3 keeps the NUL in the searched set, where a plain C
  // string would end.
  auto path_ok = [&](const std::string& p) {
    total += p.size();
    return p.size() <= 1024 && p.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos && total <= 8192;
  };
  for (const auto& h : hunks) {
    bool ok = path_ok(parser::hunk_path(h));
    if (auto* u = std::get_if<parser::UpdateFile>(&h); ok && u && u->move_path) ok = path_ok(*u->move_path);
    if (!ok)
      return fail(
          message("path limit: paths must contain no line breaks/NUL, be at most 1024 bytes each and 8192 "
                  "bytes total"));
  }
  struct Resolved {
    fs::path source;
    std::optional<fs::path> destination;
  };
  std::vector<Resolved> resolved;
  for (const auto& h : hunks) {
    const std::string& p = parser::hunk_path(h);
    auto r = policy.resolve_write(p);
    if (!r) return fail(ApplyErrorKind{ApplyErrorKind::Path{p, std::move(r.error())}});
    Resolved res{std::move(*r), std::nullopt};
    if (auto* u = std::get_if<parser::UpdateFile>(&h); u && u->move_path) {
      auto d = policy.resolve_write(*u->move_path);
      if (!d) return fail(ApplyErrorKind{ApplyErrorKind::Path{*u->move_path, std::move(d.error())}});
      res.destination = std::move(*d);
    }
    resolved.push_back(std::move(res));
  }

  uint64_t read_total = 0;
  for (size_t idx = 0; idx < hunks.size(); ++idx) {
    // Looked at between hunks only, so a cancel does not split a hunk, and the changes already
    // made are returned with the error.
    if (cancel.is_cancelled()) return fail(ApplyErrorKind{ApplyErrorKind::Cancelled{}});
    const auto& h = hunks[idx];
    const std::string& path = parser::hunk_path(h);
    const Resolved& r = resolved[idx];
    std::vector<Mutation> plan;
    std::optional<AppliedChange> change;

    std::string old;
    if (!std::holds_alternative<parser::AddFile>(h)) {
      // Only a regular file is read, and never waited on: a FIFO or a device could hold the call,
      // and the turn with it, for as long as a writer keeps it open without writing, and a kernel
      // file that stat calls regular but that reads as a stream (Linux's /proc/kmsg) for ever.
      const IoError not_regular = IoError::custom(ErrorKind::InvalidInput, "not a regular file");
      auto fd = dovek_fs::file::open_read(r.source);
      if (!fd) {
        if (fd.error().kind() == ErrorKind::NotFound) return fail(ApplyErrorKind{ApplyErrorKind::NotFound{path}});
        return fail(io(path, std::move(fd.error())));
      }
      auto st = dovek_fs::file::status(*fd);
      if (!st) return fail(io(path, std::move(st.error())));
      if (S_ISDIR(st->st_mode)) return fail(io(path, IoError::from_errno(EISDIR)));
      if (!S_ISREG(st->st_mode)) return fail(io(path, not_regular));
      // The rest of the call's allowance may be below the file limit: after 15 MiB of reads, 1 MiB
      // is left. The inner min keeps the unsigned subtraction from wrapping.
      uint64_t budget = std::min(kFileBudget, kCallBudget - std::min(kCallBudget, read_total));
      auto limit_error = [&] {
        return message("source byte limit exceeded for " + path +
                       "; at most 4194304 bytes per file and 16777216 "
                       "bytes per call");
      };
      if (static_cast<uint64_t>(st->st_size) > budget) return fail(limit_error());
      // Asking for one byte more than allowed reveals a file that grew after the status call,
      // which would otherwise be cut short unnoticed.
      auto bytes = dovek_fs::file::read_at_most_now(*fd, budget + 1);
      if (!bytes && bytes.error().raw_os_error() == EAGAIN) return fail(io(path, not_regular));
      if (!bytes) return fail(io(path, std::move(bytes.error())));
      if (bytes->size() > budget) return fail(limit_error());
      read_total += bytes->size();
      if (!dovek_text::is_valid_utf8(*bytes))
        return fail(io(path, IoError::custom(ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
      old = std::move(*bytes);
    }

    if (auto* a = std::get_if<parser::AddFile>(&h)) {
      ChangeLines rows;
      uint64_t n = 0;
      std::string_view c = a->contents;
      size_t pos = 0;
      while (pos < c.size()) {
        size_t nl = c.find('\n', pos);
        std::string_view l = c.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && l.ends_with('\r')) l.remove_suffix(1);
        rows.add(ChangeLineKind::Added, ++n, l);
        pos = nl == std::string_view::npos ? c.size() : nl + 1;
      }
      plan.push_back(Mutation{
          .write = true, .target = r.source, .display = path, .contents = a->contents, .mode_from = std::nullopt});
      change = AppliedChange{AppliedChange::Added{path, n, std::move(rows.lines)}};
    } else if (std::holds_alternative<parser::DeleteFile>(h)) {
      ChangeLines rows;
      uint64_t n = 0;
      size_t pos = 0;
      while (pos < old.size()) {
        size_t nl = old.find('\n', pos);
        std::string_view l = std::string_view(old).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        rows.add(ChangeLineKind::Removed, ++n, l);
        pos = nl == std::string::npos ? old.size() : nl + 1;
      }
      plan.push_back(Mutation{.write = false,
                              .target = removal_target(policy, path, r.source),
                              .display = path,
                              .contents = {},
                              .mode_from = std::nullopt,
                              .missing_is_not_found = true});
      change = AppliedChange{AppliedChange::Deleted{path, std::move(rows.lines)}};
    } else {
      const auto& u = std::get<parser::UpdateFile>(h);
      ChangeLines rows;
      auto text = updated_text(u, old, rows);
      if (!text) return fail(std::move(text.error()));
      if (text->size() > kFileBudget)
        return fail(
            message("result byte limit: updated files must remain at most 4 MiB; split the file before "
                    "editing"));
      uint64_t added = 0, removed = 0;
      for (const auto& c : u.chunks) {
        added += c.added;
        removed += c.removed;
      }
      if (!u.move_path) {
        plan.push_back(Mutation{.write = true,
                                .target = r.source,
                                .display = path,
                                .contents = std::move(*text),
                                .mode_from = std::nullopt});
        change = AppliedChange{AppliedChange::Updated{path, added, removed, std::move(rows.lines)}};
      } else {
        // The destination is written before the source is removed, so a failure in between leaves
        // two copies rather than none.
        plan.push_back(Mutation{.write = true,
                                .target = *r.destination,
                                .display = *u.move_path,
                                .contents = std::move(*text),
                                .mode_from = r.source});
        // A move onto the same file, or onto the very link it names, only writes.
        fs::path gone = removal_target(policy, path, r.source);
        // Say a is a link to b. Moving a to a gives gone = a and destination = b, which differ,
        // but the entries are equal, so the link stays. Moving a to b writes b and removes the
        // link.
        auto from = policy.resolve_entry(path), to = policy.resolve_entry(*u.move_path);
        if (gone != *r.destination && !(from && to && *from == *to))
          plan.push_back(Mutation{.write = false,
                                  .target = std::move(gone),
                                  .display = path,
                                  .contents = {},
                                  .mode_from = std::nullopt,
                                  .missing_is_not_found = false});
        change = AppliedChange{AppliedChange::Moved{path, *u.move_path, added, removed, std::move(rows.lines)}};
      }
    }

    // Only a move has a step after its write, so a failed removal with wrote set means the
    // destination is in place. That is why the hunk can then be taken as an UpdateFile with a
    // move_path.
    bool wrote = false;
    for (const auto& m : plan) {
      if (m.write) {
        if (auto w = write_atomically(m); !w) return fail(io(m.display, std::move(w.error())));
        wrote = true;
        continue;
      }
      auto removed = dovek_fs::file::remove_file(m.target);
      if (removed) {
        (void)dovek_fs::file::sync_dir(m.target.parent_path());
        continue;
      }
      IoError e = removed.error();
      if (wrote) {
        const auto& u = std::get<parser::UpdateFile>(h);
        // Reported and committed before the error is returned, so the caller learns of the file
        // that is already on disk.
        AppliedChange dest{AppliedChange::Modified{*u.move_path}};
        on_change(dest);
        committed.push_back(std::move(dest));
        return fail(ApplyErrorKind{ApplyErrorKind::MoveIncomplete{path, *u.move_path, std::move(e)}});
      }
      if (m.missing_is_not_found && e.kind() == ErrorKind::NotFound)
        return fail(ApplyErrorKind{ApplyErrorKind::NotFound{path}});
      return fail(io(path, std::move(e)));
    }
    on_change(*change);
    committed.push_back(std::move(*change));
  }
  return committed;
}

}  // namespace applier
}  // namespace dovek_tools::apply_patch
