/*
 * Turns typed text into commands and lists the entries that match a prefix, from a command table
 * handed in at run time and the user's skills. One of the two use_catalogue functions has to run
 * first; lookups go through current(), so a table set later takes effect at once. The table has
 * two lists: parse matches against names, which lack the "/", while the popup's entries come from
 * rows, which have it. A built-in name wins over a skill or custom command of the same name, in
 * parsing as in listing.
 */
#include "dovek-tui/slash/slash.h"

#include "dovek-tui/slash/prompt.h"
#include "text/utf8.h"

namespace dovek_tui::slash {

namespace {

using Kind = SlashCommand::Kind;

constinit Catalogue catalogue{};
// Where the table comes from when it is first needed, if it is built only then.
constinit CatalogueSource catalogue_source = nullptr;

// A source is asked anew at each lookup. The storage behind the spans must outlive the call, as
// visible_entries hands out pointers into the rows.
Catalogue current() { return catalogue_source ? catalogue_source() : catalogue; }

// The position of the first white-space character at or after `p`, else the end.
size_t find_white(std::string_view s, size_t p = 0) {
  while (p < s.size()) {
    auto d = dovek_text::decode(s, p);
    if (dovek_text::is_white_space(d.c)) return p;
    p += d.len;
  }
  return s.size();
}

std::string_view skip_white(std::string_view s) {
  size_t p = 0;
  while (p < s.size()) {
    auto d = dovek_text::decode(s, p);
    if (!dovek_text::is_white_space(d.c)) break;
    p += d.len;
  }
  return s.substr(p);
}

bool has_white(std::string_view s) { return find_white(s) < s.size(); }

}  // namespace

void use_catalogue(Catalogue c) {
  catalogue = c;
  // Cleared because current() prefers a source to the table set here.
  catalogue_source = nullptr;
}

void use_catalogue_from(CatalogueSource source) { catalogue_source = source; }

std::span<const BuiltinCommand> builtin_commands() { return current().rows; }

std::optional<SlashCommand> SlashCommand::parse(std::string_view text) {
  std::string_view t = dovek_text::trim_white_space(text);
  if (t.empty() || t.front() != '/') return std::nullopt;
  // White space after the "/" is passed over, so "/ quit" is read as quit.
  std::string_view rest = skip_white(t.substr(1));
  size_t end = find_white(rest);
  std::string_view name = rest.substr(0, end);
  std::string_view args;
  // For "/model  gpt-5 high" the name is "model" and args becomes "gpt-5 high"; FirstWord then
  // keeps "gpt-5" and Text keeps it all. The white space after the name is skipped by its decoded
  // length, as it may be more than one byte.
  if (end < rest.size()) args = skip_white(rest.substr(end + dovek_text::decode(rest, end).len));
  for (const auto& a : current().names) {
    if (a.name != name) continue;
    SlashCommand c{.kind = a.kind};
    if (a.payload == Payload::Text) c.arg = std::string(args);
    else if (a.payload == Payload::FirstWord) c.arg = std::string(args.substr(0, find_white(args)));
    else if (a.payload == Payload::OwnName) c.arg = std::string(a.name);
    if (a.kind == Kind::Named) c.name = std::string(a.name);
    return c;
  }
  // The typed name is kept in arg, where parse_with_skills takes it to look among the skills.
  return SlashCommand{.kind = Kind::Unknown, .arg = std::string(name)};
}

std::optional<SlashCommand> SlashCommand::parse_with_skills(std::string_view text, std::span<const SlashSkill> skills) {
  auto c = parse(text);
  if (!c || c->kind != Kind::Unknown || is_builtin_command_name(c->arg)) return c;
  // Custom commands are tried before skills, wherever they stand in the list. The text stored is
  // the caller's own, untrimmed.
  for (const auto& s : skills)
    if (s.name == c->arg && s.is_command)
      return SlashCommand{.kind = Kind::CustomCommand, .arg = s.name, .text = std::string(text)};
  for (const auto& s : skills)
    if (s.name == c->arg && !s.is_command) return SlashCommand{.kind = Kind::Skill, .arg = s.name};
  return c;
}

bool is_builtin_command_name(std::string_view name) {
  // parse would end the name at the white space and take "model x" for model. Going through parse
  // also makes a name count that has no popup row of its own.
  if (has_white(name)) return false;
  auto c = SlashCommand::parse("/" + std::string(name));
  return c && c->kind != Kind::Unknown;
}

std::vector<const BuiltinCommand*> visible_entries(std::string_view prefix) {
  std::vector<const BuiltinCommand*> out;
  for (const auto& b : current().rows)
    if (b.name.starts_with(prefix)) out.push_back(&b);
  return out;
}

std::vector<prompt::SlashPopupEntry> visible_entries_with_skills(std::string_view prefix,
                                                                 std::span<const SlashSkill> skills) {
  using prompt::SlashPopupEntry;
  std::vector<SlashPopupEntry> out;
  for (const auto* b : visible_entries(prefix))
    out.push_back(SlashPopupEntry{.kind = SlashPopupEntry::Kind::Builtin, .builtin = b});
  // Custom commands come first, then skills, both in the order given.
  for (bool commands : {true, false})
    for (const auto& s : skills)
      if (s.is_command == commands && !is_builtin_command_name(s.name) && ("/" + s.name).starts_with(prefix))
        out.push_back(SlashPopupEntry{.kind = commands ? SlashPopupEntry::Kind::Command : SlashPopupEntry::Kind::Skill,
                                      .name = s.name,
                                      .description = s.description});
  return out;
}

std::pair<bool, size_t> known_command_prefix_len_with_skills(std::string_view text,
                                                             std::span<const SlashSkill> skills) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.empty()) return {false, 0};
  if (line.front() != '/') return {false, line.size()};
  std::string_view token = line.substr(0, find_white(line));
  // A token that merely begins a listed name counts as known: "/mod rest" gives {true, 4}. The
  // parse below catches names that can be typed but have no row.
  if (!visible_entries_with_skills(token, skills).empty()) return {true, token.size()};
  auto c = SlashCommand::parse_with_skills(token, skills);
  return {c && c->kind != Kind::Unknown, token.size()};
}

}  // namespace dovek_tui::slash

namespace dovek_tui::slash::prompt {

std::string SlashPopupEntry::command_label() const {
  return kind == Kind::Builtin ? std::string(builtin->name) : "/" + name;
}

SlashCommand SlashPopupEntry::command() const {
  switch (kind) {
    case Kind::Builtin:
      // builtin must be set, and its name must begin with "/", since parse's result is
      // dereferenced unchecked.
      return *SlashCommand::parse(builtin->name);
    case Kind::Skill:
      return SlashCommand{.kind = SlashCommand::Kind::Skill, .arg = name};
    case Kind::Command:
      // The same command that parse_with_skills gives for the bare "/name" typed without
      // arguments.
      return SlashCommand{.kind = SlashCommand::Kind::CustomCommand, .arg = name, .text = "/" + name};
  }
  return {};
}

}  // namespace dovek_tui::slash::prompt
