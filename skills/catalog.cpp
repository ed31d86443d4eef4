/*
 * Finds skills in project directories and the user's own root, renders them as a text block for
 * the model, and loads one by name. A scan checks each directory name and the settings, reads and
 * parses its SKILL.md, and keeps the name, description and path but not the body. Loading searches
 * the directories again rather than using a catalog, so it sees the files as they are at that
 * moment. In both paths project directories come before the user root, and the first usable skill
 * of a name wins.
 */
#include "skills/catalog.h"

#include <sys/stat.h>

#include <algorithm>

#include "config/feature_tables.h"
#include "fs/entry.h"
#include "fs/no_links.h"
#include "fs/path.h"
#include "log/log.h"
#include "session-store/skills.h"
#include "skills/builtin.h"
#include "skills/front_matter.h"
#include "text/debug.h"
#include "text/utf8.h"

namespace dovek_skills {

namespace fs = std::filesystem;
using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

namespace {

constexpr std::string_view kTarget = "dovek_skills";
// 1,048,576 bytes. The error text in read_skill_file_nofollow spells this out as 1 MiB and has to
// change with it.
constexpr uint64_t kMaxProjectSkillBytes = 1 << 20;
// A user's own skill may be long, but a huge file would be read whole into memory at every scan
// and every load. The bound is the one a plugin's skill file has.
constexpr uint64_t kMaxUserSkillBytes = 16 << 20;

// Names in a directory listing; none when it cannot be listed.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error midway ends the listing but keeps the names already found.
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  return names;
}

// The status is taken without following links, so a link to a directory does not count, and
// neither does a missing path.
bool is_real_directory(const fs::path& p) {
  auto st = dovek_fs::file::symlink_status(p);
  return st && S_ISDIR(st->st_mode);
}

[[nodiscard]] std::expected<std::string, IoError> read_user_skill_file(const fs::path& path) {
  auto bytes = dovek_fs::file::read_regular_file(path, {.max_bytes = kMaxUserSkillBytes});
  // Read errors pass through unchanged, because load_skill tells NotFound from other kinds.
  if (bytes && !dovek_text::is_valid_utf8(*bytes))
    return std::unexpected(IoError::custom(ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  return bytes;
}

[[nodiscard]] std::expected<std::string, IoError> read_skill(const fs::path& path, bool project) {
  return project ? read_skill_file_nofollow(path) : read_user_skill_file(path);
}

constexpr std::string_view kBlockHeader =
    "# Skills\n\nSkills are reusable instruction sets for specific tasks. Each entry below gives a skill's name and a "
    "description of when it applies.\n\n## Available skills\n\n";
constexpr std::string_view kBlockOmitted =
    "Additional skill descriptions omitted. Use /skills to browse the full catalog.\n";
constexpr std::string_view kBlockClosing =
    "\nWhen a request matches a skill's description, call the `read_skill` tool with that skill's name to load its "
    "full instructions, then follow them. Only load a skill when the task clearly matches its description. If a "
    "`<skill>` block was already provided with the user message, its instructions are preloaded: follow that block "
    "and do not call `read_skill` for the same skill.\n";
// Entries stop here, so that the block with its omission line and closing text stays within
// 8,192 bytes.
constexpr size_t kBlockEntriesLimit = 7729;

}  // namespace

std::expected<std::string, IoError> read_skill_text(const SkillMeta& meta) {
  return read_skill(meta.path, meta.project);
}

// Returns no value when there is nothing to list, so the model is not given a header and
// instructions for an empty list. The pairs are views into the table and this catalog, which both
// outlive the call.
std::optional<std::string> SkillsCatalog::render_system_block_with(bool builtins) const {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  if (builtins) {
    for (const auto& b : builtin_skills) pairs.emplace_back(b.name, b.description);
  }
  for (const auto& s : skills) pairs.emplace_back(s.name, s.description);
  if (pairs.empty()) return std::nullopt;
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text(kBlockHeader);
  for (const auto& [name, description] : pairs) {
    // The test leaves out the nine bytes of markup around an entry, so the entries can reach 7,738
    // bytes. The omission line adds 79 and the closing text 375, which makes exactly 8,192.
    // Lengthening any of these texts means lowering the limit.
    if (text.size() + name.size() + description.size() > kBlockEntriesLimit) {
      text += kBlockOmitted;
      // The first entry that does not fit ends the list, even if a later one is shorter; what is
      // shown is thus an unbroken run from the start of the sorted names.
      break;
    }
    text += "- **";
    text += name;
    text += "**: ";
    text += description;
    text += "\n";
  }
  text += kBlockClosing;
  return text;
}

std::string SkillError::message() const {
  struct Visitor {
    std::string operator()(const InvalidName& e) const {
      return "invalid skill name " + dovek_text::debug_quoted(e.name) + ": " + e.reason;
    }
    std::string operator()(const NotFound& e) const { return "no such skill " + dovek_text::debug_quoted(e.name); }
    std::string operator()(const Read& e) const {
      return "reading skill " + dovek_text::debug_quoted(e.name) + ": " + e.error.message();
    }
    std::string operator()(const Malformed& e) const {
      return "skill " + dovek_text::debug_quoted(e.name) + ": malformed SKILL.md (" + e.reason + ")";
    }
  };
  // std::visit needs an overload for every kind, so a new kind of error does not compile until it
  // has a message here.
  return std::visit(Visitor{}, kind);
}

std::expected<FrontMatter, std::string> parse_frontmatter(std::string_view raw) {
  auto read = read_front_matter(raw);
  if (read && !read->opened) return std::unexpected("missing opening '---' frontmatter delimiter");
  // No result at all means that the closing delimiter is missing; a missing opening one is
  // reported inside a successful result, which is why it needs the test above.
  if (!read) return std::unexpected("missing closing '---' frontmatter delimiter");
  if (!read->description || read->description->empty()) return std::unexpected("missing or empty 'description'");
  if (read->description->size() > kMaxDescriptionBytes)
    return std::unexpected("description exceeds " + std::to_string(kMaxDescriptionBytes) + " bytes");
  return FrontMatter{std::move(*read->description), std::move(read->body)};
}

// Built-in names are refused here, so a directory called "loop" is neither listed nor loaded,
// whatever the settings say.
bool skill_enabled(const dovek_config::SkillsConfig& config, std::string_view name) {
  if (name.size() > kMaxSkillNameBytes || !config.enabled || is_builtin_name(name)) return false;
  return std::find(config.disabled.begin(), config.disabled.end(), name) == config.disabled.end();
}

std::expected<std::string, IoError> read_skill_file_nofollow(const fs::path& path) {
  auto fd = dovek_fs::file::open_without_links(path);
  if (!fd) return std::unexpected(fd.error());
  // The type is checked on the open descriptor, not on the path, so the file checked is the file
  // read even if the path is replaced meanwhile.
  auto st = dovek_fs::file::status(*fd);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode))
    return std::unexpected(IoError::custom(ErrorKind::InvalidData, "expected a regular skill file"));
  // One byte more than the limit tells a file of exactly 1 MiB, which is accepted, from a longer
  // one, without reading all of the latter.
  auto bytes = dovek_fs::file::read_at_most(*fd, kMaxProjectSkillBytes + 1);
  if (!bytes) return bytes;
  // All that was read must be text before its size is judged: an over-long file whose last byte
  // read cuts a character, or that is not text at all, is refused as not UTF-8.
  if (!dovek_text::is_valid_utf8(*bytes))
    return std::unexpected(IoError::custom(ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  if (bytes->size() > kMaxProjectSkillBytes)
    return std::unexpected(IoError::custom(ErrorKind::InvalidData, "skill exceeds 1 MiB"));
  return bytes;
}

SkillsCatalog SkillsCatalog::for_workspace(const fs::path& user_root, const std::vector<fs::path>& project_dirs,
                                           const dovek_config::SkillsConfig& config) {
  SkillsCatalog catalog;
  if (!config.enabled) return catalog;
  std::vector<std::pair<fs::path, bool>> dirs;
  for (const auto& d : project_dirs) {
    // A directory reached through a link, "." or ".." is not the project's own.
    std::error_code ec;
    fs::path canonical = fs::canonical(d, ec);
    // A directory that does not exist fails to resolve and is skipped here. System calls stop at a
    // zero byte, so a path holding one would name another place than it seems to.
    if (ec || !dovek_fs::path::same_components(canonical, d) || d.native().find('\0') != std::string::npos) continue;
    for (const auto& c : d) {
      if (c == "." || c == "..") ec = std::make_error_code(std::errc::invalid_argument);
    }
    if (ec) continue;
    dirs.emplace_back(d, /*project=*/true);
  }
  // The user root goes last, because position in this list decides which of two equal names is
  // kept.
  dirs.emplace_back(user_root, /*project=*/false);

  for (const auto& [dir, project] : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      auto status = it->symlink_status(type_ec);
      // The entry's own type is used, so a link to a skill directory is skipped.
      if (type_ec || status.type() != fs::file_type::directory) continue;
      std::string name = it->path().filename().native();
      if (!dovek_text::is_valid_utf8(name)) continue;
      if (!dovek_fs::path::validate_path_component(name, "skill name")) {
        dovek_log::warn(kTarget, "skipping skill: directory name is not a valid identifier", {{"skill", name}});
        continue;
      }
      // Checked before the file is read, so a disabled skill costs no read and logs no warning.
      if (!skill_enabled(config, name)) continue;
      fs::path file = dir / name / "SKILL.md";
      auto text = read_skill(file, project);
      if (!text) continue;
      auto parsed = parse_frontmatter(*text);
      if (!parsed) {
        dovek_log::warn(kTarget, "skipping skill: malformed SKILL.md", {{"skill", name}, {"reason", parsed.error()}});
        continue;
      }
      // The name comes from the directory, not from the front matter, so it matches what
      // load_skill searches for.
      catalog.skills.push_back({name, std::move(parsed->description), file, project});
    }
  }
  // The sort must be stable: with "deploy" in two project directories and the user root, the three
  // stay in search order, and the removal of neighbours with equal names keeps the first
  // project's.
  std::stable_sort(catalog.skills.begin(), catalog.skills.end(),
                   [](const SkillMeta& a, const SkillMeta& b) { return a.name < b.name; });
  auto last = std::unique(catalog.skills.begin(), catalog.skills.end(),
                          [](const SkillMeta& a, const SkillMeta& b) { return a.name == b.name; });
  catalog.skills.erase(last, catalog.skills.end());
  return catalog;
}

namespace project {

std::expected<dovek_session_store::skills::SkillContext, SkillError> load_skill(
    const fs::path& user_root, const std::vector<fs::path>& project_dirs, std::string_view name,
    const dovek_config::SkillsConfig& config) {
  std::string n(name);
  // Validated before the name becomes part of any path.
  if (auto valid = dovek_fs::path::validate_path_component(name, "skill name"); !valid)
    return std::unexpected(SkillError{SkillError::InvalidName{n, valid.error().message()}});
  if (!skill_enabled(config, name)) return std::unexpected(SkillError{SkillError::NotFound{n}});
  // Comparing against the listing demands the exact spelling. On a file system that ignores case,
  // opening "Deploy" would otherwise succeed for a directory named "deploy".
  auto listed = [&](const fs::path& dir) {
    auto names = listing(dir);
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  auto context = [&](const fs::path& file, std::string body) {
    return dovek_session_store::skills::SkillContext{n, dovek_fs::path::path_to_text(file), std::move(body)};
  };
  for (const auto& dir : project_dirs) {
    if (!listed(dir)) continue;
    fs::path file = dir / n / "SKILL.md";
    auto text = read_skill_file_nofollow(file);
    // An unreadable or malformed project copy is passed over without an error, so a later
    // directory or the user root can still supply the skill, as in the scan.
    if (!text) continue;
    auto parsed = parse_frontmatter(*text);
    if (!parsed) continue;
    return context(file, std::move(parsed->body));
  }
  if (!listed(user_root) || !is_real_directory(user_root / n))
    return std::unexpected(SkillError{SkillError::NotFound{n}});
  fs::path file = user_root / n / "SKILL.md";
  auto text = read_user_skill_file(file);
  if (!text) {
    // A directory without a SKILL.md is not a skill, so this counts as not found; other failures
    // in the user root, the last place searched, are reported with their cause.
    if (text.error().kind() == ErrorKind::NotFound) return std::unexpected(SkillError{SkillError::NotFound{n}});
    return std::unexpected(SkillError{SkillError::Read{n, text.error()}});
  }
  auto parsed = parse_frontmatter(*text);
  if (!parsed) return std::unexpected(SkillError{SkillError::Malformed{n, parsed.error()}});
  return context(file, std::move(parsed->body));
}

}  // namespace project

}  // namespace dovek_skills
