/*
 * Checks manifest values and package paths as text, without touching the disk or rewriting a
 * value. Manifest::validate goes through the fields in a fixed order and returns the first
 * failure. For skills it runs relative_path first and only then builds a collision_key, which it
 * compares with the keys of earlier skills to find directories that would meet on disk.
 */
#include "velmora-plugins/validation.h"

#include <array>
#include <set>
#include <vector>

#include "formats/url.h"
#include "text/text.h"
#include "text/unicode_class.h"
#include "text/utf8.h"
#include "velmora-plugins/manifest.h"

namespace velmora_plugins::validation {

namespace {

constexpr std::string_view kResourcePath = "resource_path";
constexpr std::string_view kPathReason = "expected a normalized relative path without traversal";
constexpr std::string_view kSlugReason = "expected lowercase alphanumeric/hyphen slug, 1 to 64 bytes";
constexpr std::string_view kTextReason = "empty, too long, or contains NUL";

// Every path failure names `resource_path`, whichever manifest field held the path, so a bad icon
// path is not reported under `icon`.
error::Error path_error() { return error::Error::invalid(kResourcePath, kPathReason); }

bool is_slug(std::string_view s) {
  // Only ASCII passes the loop below, so 64 bytes are also 64 characters. Hyphens may not stand at
  // either end, but `a--b` is accepted.
  if (s.empty() || s.size() > 64 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Not blank, at most `limit` characters, no NUL. The texts come from JSON, so they are UTF-8.
bool passes_text_rule(std::string_view s, size_t limit) {
  // The limit counts characters and not bytes: 120 accented letters of two bytes each still fit a
  // limit of 120. NUL has its own test because a text such as `a`, NUL, `b` is not blank.
  return s.find('\0') == std::string_view::npos && !dovek_text::is_blank(s) &&
         dovek_text::count_char_starts(s) <= limit;
}

// Names Windows keeps for devices, whatever follows the stem; COM0 and LPT0 are not among them.
bool is_reserved_stem(std::string_view upper) {
  // The names are in upper case, so the caller must pass the stem in upper case too.
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view n : kNames)
    if (upper == n) return true;
  // Needs at least one character after the prefix, so plain `COM` is not reserved. `COM1` is, and
  // `COM10` is not.
  if (upper.size() < 4 || (upper.substr(0, 3) != "COM" && upper.substr(0, 3) != "LPT")) return false;
  std::string_view digit = upper.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Windows also reserves the superscript digits 1, 2 and 3. Each takes two bytes in UTF-8, so the
  // one-byte test above does not see them.
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

bool is_https_url(std::string_view url) {
  if (url.size() > 2048) return false;
  for (size_t i = 0; i < url.size();) {
    // Looks at the raw text before parsing, since a URL parser may drop tabs and line breaks or
    // read a backslash as a slash, and its result would no longer show them.
    const dovek_text::Decoded d = dovek_text::decode(url, i);
    i += d.len;
    if (!d.well_formed || dovek_text::is_white_space(d.c) || d.c < 0x20 || (d.c >= 0x7F && d.c <= 0x9F) || d.c == '\\')
      return false;
  }
  auto parsed = dovek_formats::Url::parse(url);
  if (!parsed) return false;
  // Compares the text itself, so a scheme in upper case is refused even if the parser accepts it.
  if (!url.starts_with("https://")) return false;
  if (!parsed->host()) return false;
  if (!parsed->username().empty() || parsed->has_password()) return false;
  if (parsed->query() || parsed->fragment()) return false;
  // Also catches an empty user part before the host, which leaves username() empty. The price is
  // that an `@` in the path is refused as well.
  return url.find('@') == std::string_view::npos;
}

// Equal keys, or one key a directory of the other.
bool keys_overlap(std::string_view a, std::string_view b) {
  // After the swap `a` is the shorter key, so `b[a.size()]` is in range whenever the sizes differ.
  // `SKILLS/A` overlaps `SKILLS/A/B` but not `SKILLS/AB`.
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (a.size() == b.size() || b[a.size()] == '/');
}

}  // namespace

std::expected<void, error::Error> relative_path(std::string_view path) {
  if (path.empty() || path.size() > 512) return std::unexpected(path_error());
  for (size_t i = 0; i < path.size();) {
    // Decodes whole characters, because the controls from 0x80 to 0x9F can only be told from
    // ordinary UTF-8 continuation bytes as code points.
    const dovek_text::Decoded d = dovek_text::decode(path, i);
    i += d.len;
    if (!d.well_formed || d.c < 0x20 || (d.c >= 0x7F && d.c <= 0x9F)) return std::unexpected(path_error());
    switch (d.c) {
      case '"':
      case '*':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        return std::unexpected(path_error());
      default:
        break;
    }
  }
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty segment means a slash at the start, at the end or doubled. The test for a final dot
    // also refuses `.` and `..`, so traversal needs no check of its own.
    if (segment.empty() || segment.back() == ' ' || segment.back() == '.') return std::unexpected(path_error());
    // The stem ends at the first dot, so `aux.tar.gz` is judged as `AUX`.
    if (is_reserved_stem(dovek_text::upper_full(segment.substr(0, segment.find('.')))))
      return std::unexpected(path_error());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::string collision_key(std::string_view path) {
  // The first NFC joins composed and decomposed spellings, and the second is needed because
  // upper-casing can leave text that is not normalised. The key is for comparison only and is not
  // a path to open.
  return dovek_text::nfc(dovek_text::upper_full(dovek_text::nfc(path)));
}

}  // namespace velmora_plugins::validation

namespace velmora_plugins::manifest {

std::expected<void, error::Error> Manifest::validate() const {
  using error::Error;
  using namespace validation;
  auto invalid = [](std::string_view field, std::string_view reason) {
    return std::unexpected(Error::invalid(field, reason));
  };
  if (schema_version != 1) return invalid("schema_version", "only version 1 is supported");

  // Splits at the first slash. In `a/b/c` the name part is `b/c`, which then fails the slug rule.
  const size_t slash = id.find('/');
  if (slash == std::string::npos) return invalid("id", "expected publisher/name");
  if (!is_slug(std::string_view(id).substr(0, slash)) || !is_slug(std::string_view(id).substr(slash + 1)))
    return invalid("id", kSlugReason);

  if (!passes_text_rule(version, 64)) return invalid("version", kTextReason);
  if (!passes_text_rule(display_name, 120)) return invalid("display_name", kTextReason);
  if (!passes_text_rule(description, 4096)) return invalid("description", kTextReason);
  // An absent author or license passes, but one that is present must not be blank.
  if (author && !passes_text_rule(*author, 256)) return invalid("author", kTextReason);
  if (license && !passes_text_rule(*license, 256)) return invalid("license", kTextReason);
  if (icon) {
    if (auto ok = relative_path(*icon); !ok) return ok;
    // The ending is case-sensitive, so `.PNG` is refused. The image itself is not looked at here.
    if (!icon->ends_with(".png")) return invalid("icon", "expected a package-relative PNG path");
  }
  // At least one component is required, so a manifest with commands alone is refused. The upper
  // bound also keeps the pairwise skill comparison below small.
  if (components.empty() || components.size() > 256) return invalid("components", "expected 1 to 256 components");
  if (commands.size() > 256) return invalid("commands", "expected at most 256 commands");

  // Commands and component ids share one identity space.
  std::set<std::string_view> identities;
  // Commands go in first, so when a command and a component share a name, the component is the one
  // reported.
  for (const std::string& name : commands) {
    if (!is_slug(name)) return invalid("commands", kSlugReason);
    if (!identities.insert(name).second) return invalid("commands", "duplicate command identity");
  }
  std::vector<std::string> skill_keys;
  for (const Component& component : components) {
    const std::string& cid = component.id().as_str();
    if (!is_slug(cid)) return invalid("components.id", kSlugReason);
    if (!identities.insert(cid).second) return invalid("components.id", "duplicate component identity");
    // A component that is neither a skill nor a managed connector is taken to be a remote MCP and
    // dereferenced without a test, so a new kind needs its own branch before the last one.
    if (const Skill* skill = component.skill()) {
      if (auto ok = relative_path(skill->path); !ok) return ok;
      if (!passes_text_rule(skill->description, 1024)) return invalid("components.description", kTextReason);
      std::string key = collision_key(skill->path);
      // `skills/Review` and `skills/review/extra` clash here: their keys are `SKILLS/REVIEW` and
      // `SKILLS/REVIEW/EXTRA`, and one directory lies inside the other.
      for (const std::string& earlier : skill_keys)
        if (keys_overlap(key, earlier))
          return invalid("components.path", "duplicate, aliased, or overlapping skill directory");
      skill_keys.push_back(std::move(key));
    } else if (const ManagedConnector* connector = component.managed_connector()) {
      if (!is_slug(connector->service_id)) return invalid("components.service_id", kSlugReason);
    } else if (!is_https_url(component.remote_mcp()->url)) {
      return invalid("components.url", "expected HTTPS URL without credentials, query, or fragment");
    }
  }
  return {};
}

}  // namespace velmora_plugins::manifest
