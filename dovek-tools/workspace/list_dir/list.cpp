/*
 * Lists a directory in one pass with bounded memory. The path goes through the policy, must name a
 * directory, and the glob must compile before the walk starts. The walk's callback filters each
 * entry and offers it to a heap that holds at most `limit` entries, while a shared tally records
 * errors, omissions and early stops. The survivors are then sorted out of the heap and rendered as
 * JSON or a tree within a byte budget. A cancelled, cut off or faulty scan returns that same text
 * as an Incomplete error.
 */
#include "dovek-tools/workspace/list_dir/list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <queue>

#include "dovek-tools/workspace/find/args.h"
#include "dovek-tools/workspace/find/glob.h"
#include "dovek-tools/workspace/find/search.h"
#include "dovek-tools/workspace/find/walk.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_tools::list_dir {

namespace fs = std::filesystem;
using find::EntryType;

namespace {

enum class Kind { File, Dir, Symlink };

struct Listed {
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;
  std::string path;
  Kind kind;
};

// A strict order, as the heap requires. Times and sizes run from large to small, entries without
// the value come last, and equal values fall back to the path: sizes 10, none and 30 give 30, 10,
// none.
struct Order {
  ListDirSort sort;
  bool operator()(const Listed& a, const Listed& b) const {  // a before b
    // Two empty optionals compare equal and go on to the path, so once the one-sided cases have
    // returned, both values exist and can be dereferenced.
    if (sort == ListDirSort::Mtime && a.mtime != b.mtime) {
      if (a.mtime && !b.mtime) return true;
      if (!a.mtime && b.mtime) return false;
      return *a.mtime > *b.mtime;
    }
    if (sort == ListDirSort::Size && a.size != b.size) {
      if (a.size && !b.size) return true;
      if (!a.size && b.size) return false;
      return *a.size > *b.size;
    }
    return a.path < b.path;
  }
};

}  // namespace

std::expected<std::string, ListDirError> list(const ListContext& ctx, const ListDirArgs& args) {
  auto root = ctx.policy.resolve_read(args.path);
  if (!root) return std::unexpected(ListDirError{ListDirError::Path{std::move(root.error())}});
  auto st = dovek_fs::file::status(*root);
  if (!st) {
    if (st.error().raw_os_error() == ENOENT) return std::unexpected(ListDirError{ListDirError::NotFound{args.path}});
    return std::unexpected(ListDirError{ListDirError::Io{st.error()}});
  }
  if (!S_ISDIR(st->st_mode)) return std::unexpected(ListDirError{ListDirError::NotADir{args.path}});
  auto globs = find::compile_glob_set(args.glob);
  if (!globs) return std::unexpected(ListDirError{ListDirError::BadGlob{*args.glob, globs.error()}});
  // The lower bound of 1 also matters to the heap: a full heap is then never empty, so reading its
  // top below is valid.
  size_t limit = std::clamp<uint32_t>(args.limit, kMinLimit, kMaxLimit);

  find::ScanStats tally;
  uint64_t scanned = 0;
  Order order{args.sort};
  // With limit 2 by name and a, c held, an arriving b sorts before the top c and replaces it,
  // leaving a, b.
  std::priority_queue<Listed, std::vector<Listed>, Order> heap(order);  // top = the last in order
  auto count_error = [&](std::string text) {
    ++tally.error_count;
    if (tally.first_error.empty()) tally.first_error = std::move(text);
  };
  find::WalkOptions wo{.hidden = args.hidden,
                       .ignore_files = true,
                       .max_depth = args.recursive ? std::nullopt : std::optional<uint64_t>(1),
                       .global_excludes = ctx.global_excludes};
  find::walk(*root, wo, [&](const find::WalkEntry& e) {
    if (ctx.cancel.is_cancelled() || (ctx.stop && ctx.stop->load())) {
      tally.cancelled = true;
      return false;
    }
    // Tested before counting, so a scan of exactly kScanLimit entries is complete and the flag
    // needs one more. Failed and filtered entries count too.
    if (scanned >= find::kScanLimit) {
      tally.limit_reached = true;
      return false;
    }
    ++scanned;
    if (e.error) {
      count_error(*e.error);
      return true;
    }
    // A faulty ignore file does not drop the entry, but the counted error makes the final result
    // Incomplete.
    if (e.ignore_error) count_error(*e.ignore_error);
    // Depth 0 is the listed directory itself, which is not one of its own entries.
    if (e.depth == 0) return true;
    fs::path rel = dovek_fs::path::starts_with_components(e.path, *root) ? e.path.lexically_relative(*root) : e.path;
    // Filtering comes before the name checks, so an unprintable name that the glob excludes raises
    // no error.
    if (*globs && !find::matches_any_glob(**globs, rel.native())) return true;
    std::string display = rel.native();
    if (!dovek_text::is_valid_utf8(display) || display.size() > 4096) {
      count_error("entry path exceeds 4 KiB or is not UTF-8; use a narrower root or shell for byte paths");
      return true;
    }
    if (display.empty()) return true;
    if (e.type == EntryType::Unknown) {
      count_error("entry has no file type");
      return true;
    }
    Listed l{std::nullopt, std::nullopt, display,
             e.type == EntryType::Symlink ? Kind::Symlink
             : e.type == EntryType::Dir   ? Kind::Dir
                                          : Kind::File};
    // If the metadata can't be read, the entry is still listed, without size and mtime. A symlink
    // gets its own mtime, not its target's.
    if (auto est = dovek_fs::file::symlink_status(e.path); !est) {
      count_error(display + ": " + est.error().message());
    } else {
      l.mtime = static_cast<int64_t>(est->st_mtim.tv_sec);
      // Directories and links have no size, so under the size order they follow the regular files,
      // sorted by name.
      if (S_ISREG(est->st_mode)) l.size = static_cast<uint64_t>(est->st_size);
    }
    if (heap.size() < limit) {
      heap.push(std::move(l));
    } else {
      // Set whichever entry loses, since either the new one or the old top is dropped.
      tally.omitted = true;
      if (order(l, heap.top())) {
        heap.pop();
        heap.push(std::move(l));
      }
    }
    return true;
  });
  std::vector<Listed> kept;
  while (!heap.empty()) {
    kept.push_back(heap.top());
    heap.pop();
  }
  // The heap gives up its last entry first, so the popped sequence is backwards.
  std::reverse(kept.begin(), kept.end());

  std::string out;
  if (!args.tree) {
    out = "[";
    bool first = true;
    for (const auto& l : kept) {
      std::string obj = "{\"name\":\"" + dovek_text::escape_json_string_contents(l.path) + "\",\"kind\":\"" +
                        (l.kind == Kind::Dir       ? "dir"
                         : l.kind == Kind::Symlink ? "symlink"
                                                   : "file") +
                        "\"";
      if (l.size) obj += ",\"size\":" + std::to_string(*l.size);
      if (l.mtime) obj += ",\"mtime\":" + std::to_string(*l.mtime);
      obj += "}";
      std::string piece = (first ? "" : ",") + dovek_text::escape_space_separators(obj);
      // Stopping between whole pieces keeps the array well formed. The closing bracket and any
      // note are added afterwards, outside this check.
      if (out.size() + piece.size() > find::kEntriesBudget) {
        tally.omitted = true;
        break;
      }
      out += piece;
      first = false;
    }
    out += "]";
  } else {
    // Unlike the entries, the root was never checked for UTF-8, so invalid bytes have to be
    // replaced here.
    out = dovek_text::escape_json_string_contents(dovek_text::lossy_utf8(root->native())) + "\n";
    for (size_t i = 0; i < kept.size(); ++i) {
      const Listed& l = kept[i];
      std::string line;
      // One bar for each separator: "a/b/c" is indented by two.
      for (char c : l.path)
        if (c == '/') line += "\xE2\x94\x82   ";
      line += i + 1 == kept.size() ? "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 " : "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";
      fs::path name = fs::path(l.path).filename();
      std::string shown = name.empty() || name == "." || name == ".." ? l.path : name.native();
      line += dovek_text::escape_json_string_contents(shown);
      if (l.kind == Kind::Dir) line += "/";
      else if (l.kind == Kind::Symlink) line += " -> (symlink)";
      line += "\n";
      if (out.size() + line.size() > find::kEntriesBudget) {
        tally.omitted = true;
        break;
      }
      out += line;
    }
  }
  if (auto note = find::incomplete_scan_note(tally, "entries")) out += "\n[" + *note + "]\n";
  // Omitted entries alone are not a failure; they leave the result a success.
  if (tally.cancelled || tally.limit_reached || tally.error_count > 0)
    return std::unexpected(ListDirError{ListDirError::Incomplete{std::move(out)}});
  return out;
}

}  // namespace dovek_tools::list_dir
