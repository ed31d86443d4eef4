#include "config/trust.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/paths.h"
#include "formats/record.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/io_error.h"
#include "fs/path.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_config::trust {

constexpr auto describe(dovek_formats::tag_t<ProjectConfig>) {
  using namespace dovek_formats;
  return record<ProjectConfig>("ProjectConfig", req("trust_level", &ProjectConfig::trust_level));
}

}  // namespace dovek_config::trust

namespace dovek_config::trust {

namespace {

namespace fs = std::filesystem;
namespace fsp = dovek_fs::path;
using dovek_fs::io::IoError;

[[nodiscard]] std::expected<fs::path, IoError> canonicalize(const fs::path& p) { return dovek_fs::file::real_path(p); }

bool is_dir(const fs::path& p) {
  auto st = dovek_fs::file::status(p);
  return st && S_ISDIR(st->st_mode);
}

bool is_regular(const fs::path& p) {
  auto st = dovek_fs::file::status(p);
  return st && S_ISREG(st->st_mode);
}

// The trimmed UTF-8 text of a file; none when it cannot be read, is not a regular file or is
// not UTF-8.
std::optional<std::string> read_text(const fs::path& p) {
  auto text = dovek_fs::file::read_regular_file(p);
  if (!text || !dovek_text::is_valid_utf8(*text)) return std::nullopt;
  return std::string(dovek_text::trim_ascii_space(*text));
}

fs::path resolve_against(const fs::path& base, std::string_view value) {
  if (value.starts_with('/')) return fs::path(value);
  return base / fs::path(value);
}

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& p) {
  auto fd = dovek_fs::file::open_read(p);
  if (!fd) return std::nullopt;
  auto st = dovek_fs::file::status(*fd);
  if (!st) return std::nullopt;
  return FileId{st->st_dev, st->st_ino};
}

template <class F>
bool for_each_entry(const fs::path& dir, F&& f) {
  auto d = dovek_fs::file::DirReader::open(dir);
  if (!d) return false;
  // A failure part way ends the listing as its end would.
  for (auto e = d->next(); e && *e; e = d->next()) {
    if (f(std::string_view((*e)->name), (*e)->type)) break;
  }
  return true;
}

// The on-disk name of `name` inside `dir`, when it differs only in how it is spelled (letter
// case on a case-insensitive disk).
std::string stored_name(const fs::path& dir, const std::string& name) {
  // Where the name resolves and the same name in another letter case does not, lookups here
  // tell case apart, so the entry is spelled as asked: two looks instead of reading the whole
  // folder, which every turn's trust check does for each folder above the workspace.
  std::string other = dovek_text::to_ascii_lower(name);
  if (other == name) other = dovek_text::to_ascii_upper(name);
  if (other != name) {
    if (!dovek_fs::file::symlink_status(dir / name)) return name;
    auto swapped = dovek_fs::file::symlink_status(dir / other);
    if (!swapped && swapped.error().raw_os_error() == ENOENT) return name;
  }
  bool exact = false;
  if (!for_each_entry(dir, [&](std::string_view entry, unsigned char) { return exact = entry == name; })) return name;
  if (exact) return name;
  std::optional<FileId> wanted = file_id(dir / name);
  if (!wanted) return name;
  std::string found = name;
  for_each_entry(dir, [&](std::string_view entry, unsigned char type) {
    fs::path candidate = dir / std::string(entry);
    bool link = type == DT_LNK;
    if (type == DT_UNKNOWN) {
      auto st = dovek_fs::file::symlink_status(candidate);
      link = st && S_ISLNK(st->st_mode);
    }
    if (link) return false;
    if (file_id(candidate) == wanted) {
      found = std::string(entry);
      return true;
    }
    return false;
  });
  return found;
}

// The main checkout a `.git` file leads to, when the folder is a linked worktree of it. The
// worktree's administrative folder must sit in that repository's `worktrees` and its `gitdir`
// must name this very `.git` file: otherwise any folder could claim a checkout (and inherit its
// trust) by writing a `.git` file that points into it.
std::optional<fs::path> linked_worktree_main(const fs::path& dir) {
  fs::path dot_git = dir / ".git";
  std::optional<std::string> text = read_text(dot_git);
  if (!text || !text->starts_with("gitdir:")) return std::nullopt;
  std::string_view named = dovek_text::trim_ascii_space(std::string_view(*text).substr(7));
  auto gitdir = canonicalize(resolve_against(dir, named));
  if (!gitdir) return std::nullopt;
  std::optional<std::string> common_text = read_text(*gitdir / "commondir");
  if (!common_text) return std::nullopt;
  auto common = canonicalize(resolve_against(*gitdir, *common_text));
  if (!common) return std::nullopt;
  if (fsp::file_name(*common) != ".git") return std::nullopt;
  std::optional<fs::path> main = fsp::parent(*common);
  if (!main) return std::nullopt;
  auto main_root = canonicalize(*main);
  if (!main_root) return std::nullopt;

  std::optional<fs::path> admin_parent = fsp::parent(*gitdir);
  if (!admin_parent || !fsp::same_components(*admin_parent, *common / "worktrees")) return std::nullopt;
  std::optional<std::string> back = read_text(*gitdir / "gitdir");
  if (!back) return std::nullopt;
  auto back_path = canonicalize(resolve_against(*gitdir, *back));
  auto self = canonicalize(dot_git);
  if (!back_path || !self || !fsp::same_components(*back_path, *self)) return std::nullopt;
  return *main_root;
}

fs::path find_root(const fs::path& canonical) {
  std::optional<fs::path> dir = canonical;
  while (dir) {
    fs::path dot_git = *dir / ".git";
    std::optional<fs::path> chosen;
    if (is_dir(dot_git)) {
      chosen = *dir;
    } else if (is_regular(dot_git)) {
      std::optional<fs::path> main = linked_worktree_main(*dir);
      chosen = main ? *main : *dir;
    }
    if (chosen) {
      auto root = canonicalize(*chosen);
      return root ? *root : canonical;
    }
    dir = fsp::parent(*dir);
  }
  return canonical;
}

std::string key_of(const fs::path& root) { return fsp::path_to_text(root); }

}  // namespace

fs::path true_case_path(const fs::path& path) {
  fs::path built;
  for (const std::string& c : fsp::components(path)) {
    if (c == "/" || c == "." || c == "..") {
      built /= c;
      continue;
    }
    built /= stored_name(built, c);
  }
  return built;
}

std::optional<fs::path> trust_key_path(std::string_view key) {
  if (key.empty() || key[0] != '/') return std::nullopt;
  auto canonical = canonicalize(fs::path(key));
  if (!canonical) return std::nullopt;
  if (!fsp::same_components(true_case_path(*canonical), fs::path(key))) return std::nullopt;
  if (!fsp::parent(*canonical)) return std::nullopt;
  return *canonical;
}

std::expected<TrustTarget, ConfigError> resolve_trust_target(const fs::path& path, const dovek_env::Environment& env) {
  auto canonical = canonicalize(path);
  if (!canonical) {
    return std::unexpected(ConfigError::message("could not resolve workspace " + fsp::path_to_text(path) + ": " +
                                                canonical.error().message()));
  }
  if (!is_dir(*canonical))
    return std::unexpected(ConfigError::message("workspace is not a directory: " + fsp::path_to_text(*canonical)));
  const std::optional<fs::path>& home = env.home();
  if (!home) return std::unexpected(ConfigError::message("could not resolve home directory"));
  auto home_canonical = canonicalize(*home);
  if (!home_canonical) return std::unexpected(ConfigError::io(home_canonical.error()));
  return TrustTarget{true_case_path(find_root(*canonical)), true_case_path(*home_canonical)};
}

namespace {

// The path's components as one text, so that paths alike but for separators are one key.
std::string component_key(const fs::path& p) {
  std::string key;
  for (const std::string& c : fsp::components(p)) {
    key += c;
    key += '\0';
  }
  return key;
}

}  // namespace

TrustKeys::TrustKeys(const ProjectsMap& projects) {
  for (const auto& [key, entry] : projects) {
    if (auto key_path = trust_key_path(key)) {
      std::string k = component_key(*key_path);
      by_path_.insert_or_assign(std::move(k), TrustSource{std::move(*key_path), entry.trust_level});
    }
  }
}

// The deepest key that is the root or a folder above it; the home folder counts only as the root.
std::optional<TrustSource> TrustKeys::source(const TrustTarget& target) const {
  if (!fsp::parent(target.root)) return std::nullopt;
  const std::string home = component_key(target.home);
  std::optional<fs::path> dir = target.root;
  for (bool root = true; dir && !dir->empty(); root = false, dir = fsp::parent(*dir)) {
    std::string k = component_key(*dir);
    if (!root && k == home) continue;
    if (auto found = by_path_.find(k); found != by_path_.end()) return found->second;
  }
  return std::nullopt;
}

std::optional<TrustSource> trust_source(const ProjectsMap& projects, const TrustTarget& target) {
  if (!fsp::parent(target.root)) return std::nullopt;
  return TrustKeys(projects).source(target);
}

std::optional<TrustLevel> trust_decision(const ProjectsMap& projects, const TrustTarget& target) {
  std::optional<TrustSource> source = trust_source(projects, target);
  if (!source) return std::nullopt;
  return source->level;
}

std::vector<fs::path> trusted_roots(const ProjectsMap& projects) {
  std::vector<fs::path> out;
  for (const auto& [key, entry] : projects) {
    if (entry.trust_level != TrustLevel::Trusted) continue;
    if (std::optional<fs::path> key_path = trust_key_path(key)) out.push_back(std::move(*key_path));
  }
  return out;
}

std::expected<void, ConfigError> persist_trust(ProjectsMap& projects, const fs::path& root, TrustLevel level) {
  if (!fsp::parent(root))
    return std::unexpected(ConfigError::message("refusing to persist trust for " + fsp::path_to_text(root)));
  projects.insert_or_assign(key_of(root), ProjectConfig{level});
  return {};
}

bool untrust(ProjectsMap& projects, const fs::path& root) { return projects.erase(key_of(root)) > 0; }

}  // namespace dovek_config::trust

DOVEK_DEFINE_RECORD_CODEC(dovek_config::trust::ProjectConfig);
