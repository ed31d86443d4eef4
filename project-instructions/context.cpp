#include "project-instructions/context.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "fs/entry.h"
#include "fs/file.h"
#include "fs/io_error.h"
#include "fs/path.h"
#include "log/log.h"
#include "project-instructions/nested.h"
#include "text/ascii.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_project_instructions {

namespace fs = std::filesystem;
using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;
using dovek_fs::path::path_to_text;
using dovek_fs::path::starts_with_components;

namespace {

constexpr std::string_view kTarget = "dovek_project_instructions";
constexpr size_t kCloseRoom = 32744;  // the content end beyond which "</project_instructions>" no longer fits
constexpr size_t kTruncatedKeep = 32710;
constexpr std::string_view kTruncatedTail = "\n\n[project instructions truncated]\n</project_instructions>";

bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

[[nodiscard]] IoError nul_error() {
  return IoError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

[[nodiscard]] std::expected<fs::path, IoError> canonicalize(const fs::path& p) {
  if (has_nul(p)) return std::unexpected(nul_error());
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return out;
}

struct Utf8Fault {
  size_t index;
  size_t length;    // bytes of the ill-formed sequence
  bool incomplete;  // a well-formed start cut off by the end of the input
};

std::optional<Utf8Fault> first_utf8_fault(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = dovek_text::decode(s, i);
    if (d.well_formed) {
      i += d.len;
      continue;
    }
    return Utf8Fault{i, d.len, d.truncated};
  }
  return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& f) {
  if (f.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(f.index);
  return "invalid utf-8 sequence of " + std::to_string(f.length) + " bytes from index " + std::to_string(f.index);
}

void warn_at(std::vector<std::string>& warnings, std::string_view what, const fs::path& p, std::string_view error) {
  warnings.push_back(std::string(what) + " " + path_to_text(p) + ": " + std::string(error));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The directories from the filesystem root down to `dir`.
std::vector<fs::path> outermost_first(const fs::path& dir) {
  std::vector<fs::path> dirs;
  std::optional<fs::path> p = dir;
  while (p && !p->empty()) {
    dirs.push_back(*p);
    p = dovek_fs::path::parent(*p);
  }
  std::reverse(dirs.begin(), dirs.end());
  return dirs;
}

struct LinkedWorkTree {
  std::optional<InstructionFile> file;  // the work tree root's own file, read once
  std::optional<fs::path> excluded;     // the main checkout's copy of that file
};

// A linked work tree kept inside its own main checkout: the main checkout's file of the same
// name is the work tree's file seen from outside it, so only the work tree's copy counts.
std::optional<LinkedWorkTree> linked_work_tree(const WorkspaceContext& ws, const GitRunner& git,
                                               std::vector<std::string>& warnings) {
  if (!ws.is_git) return std::nullopt;
  if (auto st = dovek_fs::file::symlink_status(ws.root / ".git"); !st || !S_ISREG(st->st_mode)) return std::nullopt;
  auto out = git.run({"rev-parse", "--path-format=absolute", "--git-common-dir"}, ws.root);
  if (!out) return std::nullopt;
  std::string common_text(dovek_text::strip_line_end(*out));
  if (common_text.empty()) return std::nullopt;
  auto common = canonicalize(fs::path(common_text));
  if (!common) return std::nullopt;
  auto main_checkout = dovek_fs::path::parent(*common);
  if (!main_checkout || main_checkout->empty()) return std::nullopt;
  if (dovek_fs::path::same_components(*main_checkout, ws.root) || !starts_with_components(ws.root, *main_checkout))
    return std::nullopt;
  auto main_git = canonicalize(*main_checkout / ".git");
  if (!main_git || !dovek_fs::path::same_components(*main_git, *common)) return std::nullopt;
  LinkedWorkTree tree;
  tree.file = find_in_directory(ws.root, ws.root, INSTRUCTION_BUDGET, warnings);
  if (tree.file) tree.excluded = *main_checkout / tree.file->path.filename();
  return tree;
}

// GIT_ variables that cannot make git find a repository: two only end its search sooner, the
// rest are about transport, identities and tools.
constexpr std::array<std::string_view, 12> kInertGitVariables = {"GIT_OPTIONAL_LOCKS",
                                                                 "GIT_CEILING_DIRECTORIES",
                                                                 "GIT_DISCOVERY_ACROSS_FILESYSTEM",
                                                                 "GIT_SSL_",
                                                                 "GIT_SSH",
                                                                 "GIT_ASKPASS",
                                                                 "GIT_AUTHOR_",
                                                                 "GIT_COMMITTER_",
                                                                 "GIT_EDITOR",
                                                                 "GIT_PAGER",
                                                                 "GIT_TERMINAL_PROMPT",
                                                                 "GIT_HTTP_"};

// Git finds a repository only through a `.git` entry in the directory or one of its parents,
// through a parent that is itself a repository (it holds HEAD), or through its GIT_ variables.
// When none of these exists, its answer is "not a repository" and starting it would only cost
// time.
bool certainly_outside_repository(const fs::path& canonical_cwd, const GitRunner& git) {
  for (const auto& [name, value] : git.env) {
    if (!name.starts_with("GIT_")) continue;
    if (std::none_of(kInertGitVariables.begin(), kInertGitVariables.end(),
                     [&](std::string_view inert) { return name.starts_with(inert); }))
      return false;
  }
  for (std::optional<fs::path> dir = canonical_cwd; dir && !dir->empty(); dir = dovek_fs::path::parent(*dir)) {
    for (const char* entry : {".git", "HEAD"}) {
      auto st = dovek_fs::file::symlink_status(*dir / entry);
      if (st || st.error().raw_os_error() != ENOENT) return false;
    }
  }
  return true;
}

}  // namespace

WorkspaceContext WorkspaceContext::discover(const fs::path& cwd, const GitRunner& git) {
  WorkspaceContext ws;
  auto canonical = canonicalize(cwd);
  ws.cwd = canonical.value_or(cwd);
  ws.root = ws.cwd;
  if (canonical && certainly_outside_repository(*canonical, git)) return ws;
  auto top = git.top(ws.cwd);
  if (!top || top->empty()) return ws;
  auto root = canonicalize(fs::path(*top));
  if (!root || !starts_with_components(ws.cwd, *root)) return ws;
  ws.root = *root;
  ws.is_git = true;
  return ws;
}

std::optional<InstructionFile> read_candidate(const fs::path& candidate, const std::optional<fs::path>& boundary,
                                              size_t budget, std::vector<std::string>& warnings) {
  if (auto st = dovek_fs::file::symlink_status(candidate); !st) {
    // A name with a NUL byte has no os error and is warned about too.
    if (st.error().raw_os_error() != ENOENT) warn_at(warnings, "could not inspect", candidate, st.error().message());
    return std::nullopt;
  }
  auto canonical = canonicalize(candidate);
  if (!canonical) {
    warn_at(warnings, "could not resolve", candidate, canonical.error().message());
    return std::nullopt;
  }
  if (boundary && !starts_with_components(*canonical, *boundary)) {
    warnings.push_back(path_to_text(candidate) + " resolves outside workspace root");
    return std::nullopt;
  }
  auto refuse = [&](std::string_view error) {
    warn_at(warnings, "could not read", *canonical, error);
    return std::nullopt;
  };
  // Opened without blocking, so a FIFO or device cannot hang discovery; the status comes from
  // what was opened, not from the name.
  auto first = dovek_fs::file::open_read(*canonical);
  if (!first) return refuse(first.error().message());
  auto first_status = dovek_fs::file::status(*first);
  if (!first_status) return refuse(first_status.error().message());
  if (!S_ISREG(first_status->st_mode)) return std::nullopt;
  // Resolve and open once more: a link swapped between the check and the open must not let a
  // file outside the boundary through.
  auto again = canonicalize(candidate);
  if (!again) return refuse(again.error().message());
  if (boundary && !starts_with_components(*again, *boundary))
    return refuse("candidate changed to resolve outside workspace root");
  auto second = dovek_fs::file::open_read(*again);
  if (!second) return refuse(second.error().message());
  auto second_status = dovek_fs::file::status(*second);
  if (!second_status) return refuse(second_status.error().message());
  if (!S_ISREG(second_status->st_mode)) return std::nullopt;
  if (!same_file(*first_status, *second_status)) return refuse("candidate changed while being opened");
  second = dovek_fs::file::Fd();

  auto bytes = dovek_fs::file::read_at_most(*first, static_cast<uint64_t>(budget) + 1);
  if (!bytes) return refuse(bytes.error().message());
  bool truncated = bytes->size() > budget;
  if (truncated) bytes->resize(budget);
  if (auto fault = first_utf8_fault(*bytes)) {
    bool cut_character = truncated && fault->incomplete;
    if (!cut_character) return refuse(utf8_fault_text(*fault));
    bytes->resize(fault->index);
  }
  if (!truncated && dovek_text::trim_white_space(*bytes).empty()) return std::nullopt;
  return InstructionFile{*canonical, candidate, std::move(*bytes), truncated};
}

std::optional<InstructionFile> find_in_directory(const fs::path& dir, const fs::path& root, size_t budget,
                                                 std::vector<std::string>& warnings) {
  // Above the repository, links may point anywhere: those directories are the user's own.
  std::optional<fs::path> boundary;
  if (starts_with_components(dir, root)) boundary = root;
  for (std::string_view name : INSTRUCTION_FILE_NAMES) {
    if (auto file = read_candidate(dir / name, boundary, budget, warnings)) return file;
  }
  return std::nullopt;
}

namespace {

struct Rendered {
  std::string block;
  std::vector<InstructionSource> sources;
  bool truncated = false;
};

Rendered render(const std::vector<InstructionFile>& files) {
  Rendered r;
  r.block = "<project_instructions>\n";
  std::vector<std::pair<size_t, size_t>> ranges;
  bool any_truncated = false;
  for (const auto& f : files) {
    r.block += "\n## From: ";
    r.block += dovek_text::escape_xml_text(path_to_text(f.canonical_path));
    r.block += "\n\n";
    size_t start = r.block.size();
    r.block += f.content;
    ranges.emplace_back(start, r.block.size());
    r.block += "\n";
    any_truncated = any_truncated || f.truncated;
  }
  size_t kept = r.block.size();
  r.truncated = any_truncated || (!ranges.empty() && ranges.back().second > kCloseRoom);
  if (r.truncated) {
    kept = dovek_text::floor_char_boundary(r.block, std::min(r.block.size(), kTruncatedKeep));
    r.block.resize(kept);
    r.block += kTruncatedTail;
  } else {
    r.block += "</project_instructions>";
  }
  for (size_t i = 0; i < files.size(); ++i) {
    auto [start, end] = ranges[i];
    if (start == end || start >= kept) continue;
    r.sources.push_back({files[i].path, files[i].canonical_path, files[i].truncated || end > kept});
  }
  return r;
}

}  // namespace

ProjectInstructionsContext ProjectInstructionsContext::discover(const fs::path& cwd, const fs::path& global_file,
                                                                bool enabled, const DiscoverOptions& options) {
  ProjectInstructionsContext ctx;
  ctx.workspace = WorkspaceContext::discover(cwd, options.git);
  if (!enabled) return ctx;
  ctx.enabled = true;

  std::set<fs::path> seen;
  std::vector<InstructionFile> files;
  size_t remaining = INSTRUCTION_BUDGET;
  auto take = [&](InstructionFile file, const fs::path& key) {
    seen.insert(key);
    remaining = file.truncated ? 0 : remaining - std::min(remaining, file.content.size());
    files.push_back(std::move(file));
  };

  if (auto global = read_candidate(global_file, /*boundary=*/std::nullopt, INSTRUCTION_BUDGET, ctx.warnings)) {
    fs::path key = canonicalize(global->canonical_path).value_or(global->canonical_path);
    take(std::move(*global), key);
  }

  auto work_tree = linked_work_tree(ctx.workspace, options.git, ctx.warnings);

  for (const auto& dir : outermost_first(ctx.workspace.cwd)) {
    if (remaining == 0) break;
    std::optional<InstructionFile> file;
    if (work_tree && dovek_fs::path::same_components(dir, ctx.workspace.root)) {
      file = work_tree->file;
      if (file && file->content.size() > remaining) {
        file->content.resize(dovek_text::floor_char_boundary(file->content, remaining));
        file->truncated = true;
      }
    } else {
      file = find_in_directory(dir, ctx.workspace.root, remaining, ctx.warnings);
    }
    if (!file) continue;
    if (work_tree && work_tree->excluded && dovek_fs::path::same_components(*work_tree->excluded, file->path)) continue;
    if (seen.contains(file->canonical_path)) continue;
    fs::path key = file->canonical_path;
    take(std::move(*file), key);
  }

  for (const auto& f : files) ctx.loaded_paths.push_back(f.canonical_path);
  if (!files.empty()) {
    Rendered r = render(files);
    ctx.block = std::move(r.block);
    ctx.sources = std::move(r.sources);
    ctx.block_truncated = r.truncated;
  }
  for (const auto& w : ctx.warnings)
    dovek_log::warn(kTarget, "project instruction discovery skipped a candidate", {{"warning", w}});
  return ctx;
}

nested::NestedProjectInstructions ProjectInstructionsContext::nested_tracker() const {
  return nested::NestedProjectInstructions(workspace, loaded_paths, enabled);
}

}  // namespace dovek_project_instructions
