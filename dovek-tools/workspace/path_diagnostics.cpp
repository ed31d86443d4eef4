/*
 * Opens a file for reading and, when the name does not exist, tries one repair of its space
 * characters. The first attempt resolves the request through the policy and opens it. On "not
 * found" the parent directory is scanned for a single sibling with the same name apart from the
 * kind of space, and that path passes through the policy again before the second and last open.
 * Doubt at any step ends in the original "not found" answer.
 */
#include "dovek-tools/workspace/path_diagnostics.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fs/entry.h"
#include "fs/path.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_tools::path_diagnostics {

namespace fs = std::filesystem;

bool path_entry_is_absent(const fs::path& p) {
  auto st = dovek_fs::file::symlink_status(p);
  // Other failures, such as ENOTDIR or EACCES, do not prove absence and give false.
  return !st && st.error().raw_os_error() == ENOENT;
}

namespace {

std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto d = dovek_text::decode(s, i);
    out.push_back(d.c);
    i += d.len;
  }
  return out;
}

// Compares by code point, one to one: "a b" matches "a", U+202F, "b", but not "a  b", which has
// one more. Both texts must already be valid UTF-8.
bool same_but_spaces(const std::vector<char32_t>& a, std::string_view b) {
  size_t i = 0, k = 0;
  for (; i < b.size(); ++k) {
    if (k >= a.size()) return false;
    auto d = dovek_text::decode(b, i);
    i += d.len;
    if (d.c == a[k]) continue;
    if (!(dovek_text::is_space_separator(d.c) && dovek_text::is_space_separator(a[k]))) return false;
  }
  // Reached with b used up; leftover characters in a mean b is merely a prefix.
  return k == a.size();
}

}  // namespace

std::string escape_json_string_contents(std::string_view s) { return dovek_text::escape_json_string_contents(s); }
std::string escape_space_separators(std::string_view s) { return dovek_text::escape_space_separators(s); }

MissingPathResolution resolve_missing_path(std::string_view requested, const fs::path& resolved) {
  Unresolved give_up{escape_json_string_contents(requested)};
  fs::path name = resolved.filename();
  const std::string& missing = name.native();
  // Without a real last component and a parent to search, there is nothing to compare siblings
  // with.
  if (missing.empty() || missing == "." || missing == ".." || !dovek_text::is_valid_utf8(missing) ||
      !resolved.has_parent_path() || resolved.parent_path() == resolved)
    return give_up;
  fs::path parent = resolved.parent_path();
  auto dir = dovek_fs::file::DirReader::open(parent);
  if (!dir) return give_up;
  std::vector<char32_t> wanted = chars_of(missing);
  std::string candidate;
  bool found = false;
  size_t examined = 0;
  for (;;) {
    auto e = dir->next();
    // A read error leaves the rest of the directory unknown, so a candidate already found can't be
    // called unique.
    if (!e) return give_up;
    if (!*e) break;
    const std::string& n = (*e)->name;
    // Counted before the UTF-8 check, so skipped names use up the allowance. The 4097th entry
    // gives up even if a candidate was found.
    if (++examined > 4096) return give_up;
    if (!dovek_text::is_valid_utf8(n)) continue;
    if (n == missing) return give_up;
    if (!same_but_spaces(wanted, n)) continue;
    // Two matches are ambiguous, which is why the loop goes on after the first.
    if (found) return give_up;
    found = true;
    candidate = n;
  }
  if (!found) return give_up;
  // The parent by components: a trailing separator or an inner "." does not make one.
  auto req_parent = dovek_fs::path::parent(fs::path(std::string(requested)));
  // Keeps the caller's own spelling of the parent: "shots/a b.png" stays relative, and a bare "a
  // b.png" becomes just the candidate.
  fs::path corrected_text = req_parent && !req_parent->empty() ? *req_parent / candidate : fs::path(candidate);
  return Resolved{parent / candidate, dovek_text::lossy_utf8(corrected_text.native())};
}

std::expected<OpenedForRead, OpenFailure> open_for_read(const std::string& requested,
                                                        const path_policy::PathPolicy& policy) {
  using F = OpenFailure;
  auto resolved = policy.resolve_read(requested);
  if (!resolved) return std::unexpected(F{std::move(resolved.error())});
  auto fd = dovek_fs::file::open_read(*resolved);
  if (fd) return OpenedForRead{std::move(*fd), std::move(*resolved), requested};
  // Permission and other errors are reported as they are; a different spelling is tried for absent
  // files alone.
  if (fd.error().kind() != dovek_fs::io::ErrorKind::NotFound)
    return std::unexpected(F{F::Io{requested, std::move(fd.error())}});
  auto fix = resolve_missing_path(requested, *resolved);
  if (auto* u = std::get_if<Unresolved>(&fix)) return std::unexpected(F{F::NotFound{u->escaped}});
  auto& r = std::get<Resolved>(fix);
  // A dangling link also opens as "not found", yet its entry exists. Then the request named
  // something real and no sibling may replace it.
  if (!path_entry_is_absent(*resolved)) return std::unexpected(F{F::NotFound{escape_json_string_contents(requested)}});
  // The policy has ruled on the mistyped path only, so the corrected one needs its own decision.
  auto again = policy.resolve_read(r.path);
  if (!again) return std::unexpected(F{std::move(again.error())});
  fd = dovek_fs::file::open_read(*again);
  if (!fd) {
    // No second repair follows, and from here messages name the corrected text.
    if (fd.error().kind() == dovek_fs::io::ErrorKind::NotFound)
      return std::unexpected(F{F::NotFound{escape_json_string_contents(r.requested)}});
    return std::unexpected(F{F::Io{r.requested, std::move(fd.error())}});
  }
  return OpenedForRead{std::move(*fd), std::move(*again), r.requested};
}

}  // namespace dovek_tools::path_diagnostics
