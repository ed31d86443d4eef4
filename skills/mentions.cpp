/*
 * Finds "/name" mentions in a message and turns them into skill contexts. `find_slash_mentions`
 * walks the slashes and keeps those that start a word and name a known skill. `resolve_explicit`
 * drops reserved names, loads each remaining name once through `load_entry`, and accepts contexts
 * while their rendered size fits the turn budget; failures become warnings and do not stop the
 * others. `resolve_builtin_explicit` uses the same search for a single built-in skill and needs no
 * catalog.
 */
#include "skills/mentions.h"

#include <algorithm>
#include <map>

#include "fs/path.h"
#include "skills/builtin.h"
#include "skills/catalog.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_skills {

using dovek_session_store::skills::SkillContext;
using dovek_session_store::skills::SkillMention;

const std::array<std::string_view, 40> RESERVED_COMMAND_NAMES = {
    "visualize",  "changelog", "quit",       "q",       "exit",     "login",  "logout", "clear",
    "reset",      "model",     "fast",       "stop",    "ps",       "effort", "plan",   "goal",
    "loop",       "megaplan",  "megareview", "compact", "diff",     "agents", "status", "statusline",
    "resume",     "fork",      "btw",        "rename",  "r",        "remote", "voice",  "theme",
    "appearance", "browser",   "mcp",        "plugins", "remember", "forget", "memory", "skills"};

// Compares bytes exactly, so "Status" is not reserved. The table is unsorted, which is why the
// search is linear.
bool is_reserved_command_name(std::string_view name) {
  return std::find(RESERVED_COMMAND_NAMES.begin(), RESERVED_COMMAND_NAMES.end(), name) != RESERVED_COMMAND_NAMES.end();
}

namespace {

// Whether the character that ends just before byte `i` is white space.
bool white_space_before(std::string_view text, size_t i) {
  // Needs `i` > 0, or `i - 1` wraps round. White space may take several bytes: for U+00A0 followed
  // by a slash at 2, the boundary at or before byte 1 is 0, and the decoded length 2 ends exactly
  // at the slash.
  size_t start = dovek_text::floor_char_boundary(text, i - 1);
  auto d = dovek_text::decode(text, start);
  return start + d.len == i && dovek_text::is_white_space(d.c);
}

bool starts_candidate(std::string_view text, size_t i) {
  // The test for 0 must come first, as it keeps `white_space_before` from being called at the
  // start of the text.
  return text[i] == '/' && (i == 0 || white_space_before(text, i));
}

// The end of the candidate name that starts at `i`: the next white space or the end.
size_t name_end(std::string_view text, size_t i) {
  while (i < text.size()) {
    auto d = dovek_text::decode(text, i);
    if (dovek_text::is_white_space(d.c)) break;
    i += d.len;
  }
  return i;
}

}  // namespace

std::vector<SkillMention> find_slash_mentions(std::string_view text, const NameSet& names) {
  std::vector<SkillMention> out;
  // The search goes on at the next slash, even one inside the name just read. In "/a/b" the second
  // slash follows "a" and starts nothing, so "a/b" is matched as one name. Punctuation belongs to
  // the name: "/fix," yields "fix,", which is not `fix`.
  for (size_t i = text.find('/'); i != std::string_view::npos; i = text.find('/', i + 1)) {
    if (!starts_candidate(text, i)) continue;
    size_t end = name_end(text, i + 1);
    std::string_view name = text.substr(i + 1, end - i - 1);
    if (names.contains(name)) out.push_back({std::string(name), i, end});
  }
  return out;
}

namespace explicit_mentions {

// A bare "/" is enough, so true does not promise that any skill is mentioned.
bool has_explicit_candidate(std::string_view text) {
  for (size_t i = text.find('/'); i != std::string_view::npos; i = text.find('/', i + 1)) {
    if (starts_candidate(text, i)) return true;
  }
  return false;
}

namespace {

// The context of `name`, whose first catalog entry is `meta` (none when the catalog lacks it).
std::variant<SkillContext, std::string> load_entry(std::string_view name, const SkillMeta* meta) {
  // Checked before the catalog entry, so a skill of the user's with this name cannot replace the
  // built-in one. The dereference relies on the built-in table holding it.
  if (name == "visualize") {
    auto text = load_builtin_body(name);
    return SkillContext{std::string(name), "builtin:" + std::string(name), std::move(*text)};
  }
  if (!meta) return "Unknown skill: " + std::string(name);
  // The file is read again here, so a skill deleted or changed since the scan gives its present
  // text or an error.
  auto text = read_skill_text(*meta);
  if (!text) return text.error().message();
  auto parsed = parse_frontmatter(*text);
  if (!parsed) return parsed.error();
  return SkillContext{meta->name, dovek_fs::path::path_to_text(meta->path), std::move(parsed->body)};
}

}  // namespace

std::variant<SkillContext, std::string> load_context(std::string_view name, const SkillsCatalog& catalog) {
  auto meta =
      std::find_if(catalog.skills.begin(), catalog.skills.end(), [&](const SkillMeta& s) { return s.name == name; });
  return load_entry(name, meta == catalog.skills.end() ? nullptr : &*meta);
}

std::string render_context(const SkillContext& context) {
  return "<skill>\n<name>" + dovek_text::escape_xml_text(context.name) + "</name>\n<path>" +
         dovek_text::escape_xml_text(context.path) + "</path>\n" + context.body + "\n</skill>";
}

}  // namespace explicit_mentions

SkillResolution resolve_explicit(std::string_view text, const SkillsCatalog& catalog) {
  NameSet names{"visualize"};
  // Each name's first entry, found once: a message naming many skills costs one look-up each.
  std::map<std::string_view, const SkillMeta*> entries;
  for (const auto& s : catalog.skills) {
    names.insert(s.name);
    // Keys and pointers refer into `catalog`, which must stay unchanged while the map is used.
    // `emplace` leaves an existing key alone, so the first entry wins.
    entries.emplace(s.name, &s);
  }
  SkillResolution r;
  for (auto& m : find_slash_mentions(text, names)) {
    // A catalog skill named like a reserved command gives neither a mention nor a warning.
    if (m.name == "visualize" || !is_reserved_command_name(m.name)) r.mentions.push_back(std::move(m));
  }
  NameSet taken;
  size_t accepted = 0;
  for (const auto& m : r.mentions) {
    // The name is marked before loading, so a skill that fails is tried and warned about once.
    // Repeated mentions stay in `r.mentions`.
    if (!taken.insert(m.name).second) continue;
    auto entry = entries.find(m.name);
    auto loaded = explicit_mentions::load_entry(m.name, entry == entries.end() ? nullptr : entry->second);
    if (auto* message = std::get_if<std::string>(&loaded)) {
      r.warnings.push_back({m.name, *message});
      continue;
    }
    auto& context = std::get<SkillContext>(loaded);
    // The tags, name and path count towards the budget as well as the body. The size is taken
    // before the context is moved away.
    size_t size = explicit_mentions::render_context(context).size();
    // A skill that does not fit is left out without ending the loop, so a smaller one after it can
    // still be accepted. The bound is inclusive.
    if (accepted + size <= kSkillTurnBudget) {
      accepted += size;
      r.contexts.push_back(std::move(context));
    } else {
      r.warnings.push_back(
          {m.name, "explicit skill context exceeds the " + std::to_string(kSkillTurnBudget) + "-byte per-turn limit"});
    }
  }
  return r;
}

SkillResolution resolve_builtin_explicit(std::string_view text, std::string_view name) {
  auto context = builtin_context(name);
  if (!context) return {};
  SkillResolution r;
  // Reserved names are not filtered here, since built-in skills such as `loop` are themselves
  // reserved.
  r.mentions = find_slash_mentions(text, NameSet{std::string(name)});
  if (r.mentions.empty()) return {};
  r.contexts.push_back(std::move(*context));
  return r;
}

}  // namespace dovek_skills
