#include "dovek-tools/workspace/find/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <vector>

#include "dovek-tools/workspace/find/glob.h"
#include "fs/entry.h"
#include "fs/file.h"

namespace dovek_tools::find {

namespace fs = std::filesystem;

namespace {

struct Rule {
  Glob glob;
  bool negate = false, dir_only = false, anchored = false;
  std::string pattern;  // the text the glob was made of
};

// The rules of one ignore file. Rules of plain text, "**/" followed by a plain name, and "*"
// followed by plain text with a dot are found by lookup, so that an entry costs the rules that
// may match it, not every rule.
struct RuleSet {
  fs::path base;            // directory the rules are relative to
  size_t base_slashes = 0;  // the slashes in its text
  std::vector<Rule> rules;
  std::unordered_map<std::string, std::vector<uint32_t>> by_name, by_path, by_deep_name, by_extension;
  std::vector<uint32_t> scanned;  // the other rules, in file order
  bool anchored = false;          // whether a scanned rule needs the path relative to the base
  // The numbers of slashes that a path relative to the base must hold to match an anchored rule
  // (slashes[n]), or any number for a rule with "**", a class or alternatives: an entry whose
  // relative path holds none of them is judged without it, at no cost for its depth.
  std::vector<bool> slashes;
  bool any_slashes = false;

  void index() {
    auto plain = [](std::string_view p) { return p.find_first_of("*?[\\{") == std::string_view::npos; };
    for (uint32_t i = 0; i < rules.size(); ++i) {
      Rule& r = rules[i];
      const std::string& text = r.pattern;
      if (r.anchored) {
        if (text.find("**") != std::string::npos || text.find_first_of("[{") != std::string::npos) {
          any_slashes = true;
        } else {
          const auto n = static_cast<size_t>(std::count(text.begin(), text.end(), '/'));
          if (slashes.size() <= n) slashes.resize(n + 1);
          slashes[n] = true;
        }
      }
      if (plain(text)) {
        (r.anchored ? by_path : by_name)[text].push_back(i);
      } else if (text.starts_with("**/") && plain(text.substr(3)) && text.find('/', 3) == std::string::npos) {
        by_deep_name[text.substr(3)].push_back(i);
      } else if (!r.anchored && text.size() > 1 && text[0] == '*' && plain(text.substr(1)) &&
                 text.find('.') != std::string::npos) {
        by_extension[text.substr(text.rfind('.') + 1)].push_back(i);
      } else {
        scanned.push_back(i);
        anchored = anchored || r.anchored;
      }
    }
  }
};

std::optional<std::string> load_rules(const fs::path& file, const fs::path& base, RuleSet& into) {
  // The error is shown after the file's path: the refusal of what is not a regular file (a FIFO,
  // a device, a file that reads as a stream) names it no second time.
  auto bytes = dovek_fs::file::read_regular_file(
      file,
      {.max_bytes = 16 * 1024 * 1024,
       .not_regular = dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::InvalidInput, "not a regular file")});
  if (!bytes) {
    if (bytes.error().kind() == dovek_fs::io::ErrorKind::NotFound ||
        bytes.error().kind() == dovek_fs::io::ErrorKind::NotADirectory)
      return std::nullopt;
    return file.string() + ": " + bytes.error().message();
  }
  std::string_view text = *bytes;
  std::optional<std::string> first_error;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    Rule r;
    if (line[0] == '!') {
      r.negate = true;
      line.erase(0, 1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      r.dir_only = true;
      line.pop_back();
    }
    if (line.empty()) continue;
    if (line.find('/') != std::string::npos) {
      r.anchored = true;
      if (line[0] == '/') line.erase(0, 1);
    }
    auto g = Glob::compile(line, /*literal_separator=*/true);
    if (!g) {
      if (!first_error) first_error = file.string() + ": " + g.error();
      continue;
    }
    r.glob = std::move(*g);
    r.pattern = std::move(line);
    into.rules.push_back(std::move(r));
  }
  into.base = base;
  into.base_slashes = static_cast<size_t>(std::count(base.native().begin(), base.native().end(), '/'));
  into.index();
  return first_error;
}

// The index of the set's last rule that matches, or -1.
int64_t last_match(const RuleSet& s, const fs::path& path, size_t path_slashes, const std::string& name, bool is_dir) {
  int64_t best = -1;
  auto take_last = [&](const std::unordered_map<std::string, std::vector<uint32_t>>& index, const std::string& key,
                       bool by_suffix) {
    auto it = index.find(key);
    if (it == index.end()) return;
    for (auto i = it->second.rbegin(); i != it->second.rend() && static_cast<int64_t>(*i) > best; ++i) {
      const Rule& r = s.rules[*i];
      if (r.dir_only && !is_dir) continue;
      if (by_suffix && !name.ends_with(std::string_view(r.pattern).substr(1))) continue;
      best = *i;
      return;
    }
  };
  take_last(s.by_name, name, /*by_suffix=*/false);
  if (size_t dot = name.rfind('.'); dot != std::string::npos)
    take_last(s.by_extension, name.substr(dot + 1), /*by_suffix=*/true);
  // The path relative to the base is cut from the path's text, and made only when an anchored
  // rule can match it: a deep entry below many ignore files costs their number, not its depth
  // times their number.
  std::string rel;
  bool under = false, fits = false;
  if (!s.by_path.empty() || !s.by_deep_name.empty() || s.anchored) {
    // The sets of a walk are those of the entry's own folders, so the base is a folder above it.
    const std::string& p = path.native();
    const size_t skip = s.base.native().ends_with('/') ? s.base.native().size() : s.base.native().size() + 1;
    under = p.size() > skip && p[skip - 1] == '/' && path_slashes > s.base_slashes;
    if (under) {
      const size_t n = path_slashes - s.base_slashes - (skip > s.base.native().size() ? 1 : 0);
      fits = s.any_slashes || (n < s.slashes.size() && s.slashes[n]);
      if (fits) rel = std::string_view(p).substr(skip);
    }
  }
  if (fits) take_last(s.by_path, rel, /*by_suffix=*/false);
  if (under) take_last(s.by_deep_name, name, /*by_suffix=*/false);
  for (auto i = s.scanned.rbegin(); i != s.scanned.rend() && static_cast<int64_t>(*i) > best; ++i) {
    const Rule& r = s.rules[*i];
    if (r.dir_only && !is_dir) continue;
    if (r.anchored ? fits && r.glob.matches(rel) : r.glob.matches(name)) {
      best = *i;
      break;
    }
  }
  return best;
}

// The last matching rule wins, and a later set's rules come after an earlier set's: -1 ignored,
// +1 whitelisted, 0 no rule.
int judge(const std::vector<const RuleSet*>& sets, const fs::path& path, bool is_dir) {
  std::string name = path.filename().string();
  const auto slashes = static_cast<size_t>(std::count(path.native().begin(), path.native().end(), '/'));
  for (auto s = sets.rbegin(); s != sets.rend(); ++s)
    if (int64_t i = last_match(**s, path, slashes, name, is_dir); i >= 0) return (*s)->rules[i].negate ? 1 : -1;
  return 0;
}

EntryType type_of(const fs::path& p, unsigned char d_type, std::optional<std::string>& err) {
  switch (d_type) {
    case DT_REG:
      return EntryType::File;
    case DT_DIR:
      return EntryType::Dir;
    case DT_LNK:
      return EntryType::Symlink;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::Other;
  }
  auto st = dovek_fs::file::symlink_status(p);
  if (!st) {
    err = p.string() + ": " + st.error().message();
    return EntryType::Unknown;
  }
  if (S_ISREG(st->st_mode)) return EntryType::File;
  if (S_ISDIR(st->st_mode)) return EntryType::Dir;
  if (S_ISLNK(st->st_mode)) return EntryType::Symlink;
  return EntryType::Other;
}

struct Walker {
  const WalkOptions& opt;
  const std::function<bool(const WalkEntry&)>& visit;
  std::vector<std::unique_ptr<RuleSet>> owned;
  bool stop = false;

  // Whether `dir` is inside a git repository, given whether its parent is: only asked as rg.
  bool in_repository(const fs::path& dir, bool parent_is) const {
    return opt.as_rg && (parent_is || dovek_fs::file::symlink_status(dir / ".git").has_value());
  }

  // Returns the rule sets of `dir` pushed onto `sets`, and the first ignore-file error. The last
  // match wins, so they go weakest first: the repository's exclude file yields to .gitignore, and
  // .gitignore to .ignore (and that to .rgignore, as rg).
  std::optional<std::string> push_rules(const fs::path& dir, bool in_repo, std::vector<const RuleSet*>& sets) {
    std::optional<std::string> err;
    std::vector<fs::path> files;
    if (!opt.as_rg || in_repo) files = {dir / ".git" / "info" / "exclude", dir / ".gitignore"};
    files.push_back(dir / ".ignore");
    if (opt.as_rg) files.push_back(dir / ".rgignore");
    for (const fs::path& file : files) {
      auto s = std::make_unique<RuleSet>();
      if (auto e = load_rules(file, dir, *s); e && !err) err = e;
      if (!s->rules.empty()) {
        sets.push_back(s.get());
        owned.push_back(std::move(s));
      }
    }
    return err;
  }

  void descend(const fs::path& dir, uint64_t depth, std::vector<const RuleSet*> sets, bool in_repo) {
    std::optional<std::string> ignore_err;
    if (opt.ignore_files) {
      in_repo = in_repository(dir, in_repo);
      ignore_err = push_rules(dir, in_repo, sets);
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    {
      // Closed before descending, so that a deep tree does not hold a descriptor per level.
      auto d = dovek_fs::file::DirReader::open(dir);
      if (!d) {
        WalkEntry e{dir, depth};
        e.error = dir.string() + ": " + d.error().message();
        if (!visit(e)) stop = true;
        return;
      }
      // A failure part way ends the listing with what was read.
      for (auto de = d->next(); de && *de; de = d->next()) names.emplace_back(std::move((*de)->name), (*de)->type);
    }
    std::sort(names.begin(), names.end());
    bool first = true;
    for (const auto& [name, dt] : names) {
      if (stop) return;
      if (!opt.hidden && name[0] == '.') continue;
      if (std::find(opt.skip_names.begin(), opt.skip_names.end(), name) != opt.skip_names.end()) continue;
      WalkEntry e{dir / name, depth + 1};
      std::optional<std::string> err;
      e.type = type_of(e.path, dt, err);
      if (err) {
        e.error = err;
        if (!visit(e)) stop = true;
        continue;
      }
      if (opt.ignore_files && judge(sets, e.path, e.type == EntryType::Dir) < 0) continue;
      if (first && ignore_err) e.ignore_error = ignore_err;
      first = false;
      if (!visit(e)) {
        stop = true;
        return;
      }
      if (e.type == EntryType::Dir && (!opt.max_depth || depth + 1 < *opt.max_depth))
        descend(e.path, depth + 1, sets, in_repo);
    }
    if (first && ignore_err && !stop) {
      WalkEntry e{dir, depth};
      e.error = ignore_err;
      if (!visit(e)) stop = true;
    }
  }
};

}  // namespace

void walk(const fs::path& root, const WalkOptions& options, const std::function<bool(const WalkEntry&)>& visit) {
  Walker w{options, visit, {}};
  WalkEntry r{root, 0, EntryType::Dir};
  if (!visit(r)) return;
  std::vector<const RuleSet*> sets;
  bool in_repo = false;
  if (options.ignore_files) {
    // Ignore files of the directories above the root, outermost first.
    std::vector<fs::path> parents;
    for (fs::path p = root.parent_path(); !p.empty(); p = p.parent_path()) {
      parents.push_back(p);
      if (p == p.root_path()) break;
    }
    if (options.global_excludes) {
      // As in git, a global pattern with a slash is anchored at the top of the work tree; outside
      // a repository the root stands in for it.
      fs::path top = root;
      if (!dovek_fs::file::symlink_status(root / ".git"))
        for (const fs::path& p : parents)
          if (dovek_fs::file::symlink_status(p / ".git")) {
            top = p;
            break;
          }
      auto s = std::make_unique<RuleSet>();
      (void)load_rules(*options.global_excludes, top, *s);
      sets.push_back(s.get());
      w.owned.push_back(std::move(s));
    }
    // As rg, the .gitignore of a folder above the root counts only up to the top of the innermost
    // repository the root lies in: none when the root is a repository's top itself.
    size_t git_from = options.as_rg ? 0 : parents.size();  // parents[i] with i < git_from give theirs
    if (options.as_rg && !dovek_fs::file::symlink_status(root / ".git"))
      for (size_t i = 0; i < parents.size(); ++i)
        if (dovek_fs::file::symlink_status(parents[i] / ".git")) {
          git_from = i + 1;
          in_repo = true;
          break;
        }
    for (size_t i = parents.size(); i-- > 0;) (void)w.push_rules(parents[i], i < git_from, sets);
  }
  w.descend(root, /*depth=*/0, std::move(sets), in_repo);
}

std::optional<fs::path> default_global_excludes(const std::optional<fs::path>& home,
                                                const std::optional<std::string>& xdg_config_home) {
  if (xdg_config_home && !xdg_config_home->empty()) return fs::path(*xdg_config_home) / "git" / "ignore";
  if (home) return *home / ".config" / "git" / "ignore";
  return std::nullopt;
}

}  // namespace dovek_tools::find
