/*
 * Turns catalog entries into what a person approves and what a search returns. `preview` is
 * strict: it validates each text it will show and refuses the whole entry if any part fails, so
 * nothing is dropped silently. `search` is lenient: it matches the query against the full text,
 * then shortens the fields it returns and stops at the result limits. The two meet in the
 * "supported" field, which `search` fills by running `preview` on each matching entry. No state is
 * kept between calls.
 */
#include "dovek-runtime/plugins/management/catalog.h"

#include <algorithm>

#include "text/unicode_class.h"
#include "text/utf8.h"

namespace dovek_runtime::plugins::management::catalog {

namespace {

namespace pv1 = dovek_plugins_protocol::v1;
namespace json = dovek_formats::json;

// Counted in decoded characters by `clip_text`, not in bytes, so a clipped field can take more
// bytes than these numbers.
constexpr size_t kNameChars = 160;
constexpr size_t kDescriptionChars = 400;
constexpr size_t kVersionChars = 80;
constexpr size_t kCapabilityChars = 800;

// The C0 range, then DEL together with the C1 range; U+0085, for example, is refused although it
// takes two bytes in UTF-8.
bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// Embeddings, overrides and isolates. They can change the order in which text is displayed, so a
// person could read something other than what is stored.
bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

[[nodiscard]] std::expected<void, std::string> metadata_refused(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The finished line is not validated again, so the id and the description or service id must pass
// before they are joined. They are never shortened here.
[[nodiscard]] std::expected<std::string, std::string> capability_line(const pv1::Capability& c) {
  if (auto ok = validate_text(c.id, kCapabilityIdLimit); !ok) return std::unexpected(ok.error());
  if (const auto* skill = c.skill()) {
    if (auto ok = validate_text(skill->description, kSkillDescriptionLimit); !ok) return std::unexpected(ok.error());
    return c.id + ": skill \xE2\x80\x94 " + skill->description +
           " (workspace required: " + (skill->requires_workspace ? "true" : "false") + ")";
  }
  if (const auto* service = c.managed_connector()) {
    if (auto ok = validate_text(*service, kServiceIdLimit); !ok) return std::unexpected(ok.error());
    return c.id + ": managed connector " + *service + "; separate account connection required";
  }
  // A capability of neither kind is an error and not a skipped line, since the person must see
  // everything the plugin declares.
  return std::unexpected(std::string("This plugin has an unsupported capability"));
}

// One piece per capability: a skill's id and description, a connector's id and service id, and
// the id alone for anything else.
std::string capability_summary(const pv1::Package& entry) {
  std::string out;
  bool first = true;
  for (const auto& c : entry.capabilities) {
    // A piece may be empty (an id of no bytes): the separator depends on the count, not on the text.
    if (!first) out += ' ';
    first = false;
    out += c.id;
    if (const auto* skill = c.skill()) out += " " + skill->description;
    else if (const auto* service = c.managed_connector()) out += " " + *service;
  }
  return out;
}

// Splits at Unicode white space and lowercases each word: "RUST  FORMATS" gives "rust" and
// "formats". A blank query gives no words at all.
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < query.size();) {
    auto d = dovek_text::decode(query, i);
    std::string_view piece = query.substr(i, d.len);
    i += d.len;
    if (dovek_text::is_white_space(d.c)) {
      // Runs of white space and leading spaces reach this with an empty word, which must not be
      // added.
      if (!word.empty()) words.push_back(dovek_text::lower_full(word));
      word.clear();
    } else {
      word += piece;
    }
  }
  // The last word has no white space after it to end it.
  if (!word.empty()) words.push_back(dovek_text::lower_full(word));
  return words;
}

json::Value strings(std::span<const std::string_view> texts) {
  json::Array out;
  for (auto t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

std::expected<void, std::string> validate_text(std::string_view text, size_t limit) {
  // Validity has to be settled before the loop below decodes the text. Trimming serves only the
  // blank test, so padded text passes unchanged. Each refusal carries the same message and does
  // not say which rule failed.
  if (text.size() > limit || dovek_text::trim_white_space(text).empty() || !dovek_text::is_valid_utf8(text))
    return metadata_refused(kInvalidMetadata);
  for (size_t i = 0; i < text.size();) {
    auto d = dovek_text::decode(text, i);
    if (is_control_char(d.c) || is_bidi_control(d.c)) return metadata_refused(kInvalidMetadata);
    i += d.len;
  }
  return {};
}

// The views point into the strings of `entry`, so they hold only while it lives unchanged.
std::vector<std::string_view> required_services(const pv1::Package& entry) {
  std::vector<std::string_view> out;
  for (const auto& c : entry.capabilities)
    if (const auto* service = c.managed_connector()) out.emplace_back(*service);
  // `std::unique` removes only neighbouring duplicates, so the sort must come first: slack,
  // github, slack becomes github, slack, slack and then github, slack.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<dovek_tools::plugin_management::PluginInstallPreview, std::string> preview(
    std::string_view organization_id, const pv1::Package& entry, std::string_view reason) {
  // These are the texts the preview carries besides its capability lines. The entry's description
  // is not among them, so it is not checked.
  for (std::string_view text : {organization_id, std::string_view(entry.plugin_id), std::string_view(entry.revision),
                                std::string_view(entry.display_name), std::string_view(entry.version), reason}) {
    if (auto ok = validate_text(text, kTextLimit); !ok) return std::unexpected(ok.error());
  }
  if (entry.capabilities.empty() || entry.capabilities.size() > kMaxCapabilities)
    return std::unexpected(std::string("Plugin capability inventory cannot be reviewed safely"));
  std::vector<std::string> lines;
  // The first capability that fails refuses the whole preview.
  for (const auto& c : entry.capabilities) {
    auto line = capability_line(c);
    if (!line) return std::unexpected(line.error());
    lines.push_back(std::move(*line));
  }
  dovek_tools::plugin_management::PluginInstallPreview p{.organization_id = std::string(organization_id),
                                                         .plugin_id = entry.plugin_id,
                                                         .revision = entry.revision,
                                                         .name = entry.display_name,
                                                         .version = entry.version,
                                                         .capabilities = std::move(lines),
                                                         .reason = std::string(reason)};
  // Parts within their own limits can still be too much together: ten skills with 1,000-byte
  // descriptions each pass, yet exceed 8,192 bytes. The preview is then refused, not cut.
  if (p.summary().size() > kMaxSummaryBytes)
    return std::unexpected(std::string("Plugin approval exceeds the review limit; no capabilities were omitted"));
  return p;
}

std::string clip_text(std::string_view text, size_t n) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < n;) {
    auto d = dovek_text::decode(text, i);
    std::string_view piece = text.substr(i, d.len);
    i += d.len;
    // Dropped characters do not count towards `n`. Whole decoded pieces are copied, so the cut
    // never falls inside a multi-byte character.
    if (is_control_char(d.c)) continue;
    out += piece;
    ++kept;
  }
  return out;
}

json::Value search(std::string_view organization_id, std::span<const pv1::Package> entries,
                   std::span<const pv1::Installation> installations, std::string_view query) {
  const auto words = query_words(query);
  // Pointers into the caller's span, so the packages are ordered without being copied or moved.
  std::vector<const pv1::Package*> sorted;
  for (const auto& e : entries) sorted.push_back(&e);
  // Stable, so entries equal in both plugin id and revision keep the order they were given in.
  std::stable_sort(sorted.begin(), sorted.end(), [](const pv1::Package* a, const pv1::Package* b) {
    if (a->plugin_id != b->plugin_id) return a->plugin_id < b->plugin_id;
    return a->revision < b->revision;
  });
  json::Array plugins;
  size_t total = 0;
  bool truncated = false;
  for (const pv1::Package* e : sorted) {
    const std::string summary = capability_summary(*e);
    // Built from the unshortened fields, so a word beyond the 400 description characters returned
    // still matches.
    const std::string text =
        dovek_text::lower_full(e->plugin_id + " " + e->display_name + " " + e->description + " " + summary);
    // Each word may match anywhere, even inside a longer word. With no words `all_of` is true, so
    // a blank query matches every entry.
    bool matches = std::all_of(words.begin(), words.end(),
                               [&](const std::string& w) { return text.find(w) != std::string::npos; });
    if (!matches) continue;
    std::string status = "not_installed";
    // The first installation with this plugin id decides the status, and later ones are not looked
    // at.
    for (const auto& i : installations) {
      if (i.plugin_id != e->plugin_id) continue;
      status = i.revision == e->revision ? "installed" : "different_revision_installed";
      break;
    }
    json::Object entry{
        {"plugin_id", e->plugin_id},
        {"revision", e->revision},
        {"name", clip_text(e->display_name, kNameChars)},
        {"description", clip_text(e->description, kDescriptionChars)},
        {"version", clip_text(e->version, kVersionChars)},
        {"capabilities", clip_text(summary, kCapabilityChars)},
        {"installation_status", status},
        {"required_services", strings(required_services(*e))},
        {"supported", preview(organization_id, *e, "Catalog preview").has_value()},
    };
    json::Value value(std::move(entry));
    total += value.dump().size();
    // Tested before the entry is added, so exactly eight matches are not marked truncated but a
    // ninth is. The size already includes the entry at hand; one that would pass 14,000 bytes is
    // left out and ends the search, even if a later one would fit. The size counts the entries
    // only, not the object around them.
    if (plugins.size() >= kMaxSearchEntries || total > kMaxSearchBytes) {
      truncated = true;
      break;
    }
    plugins.push_back(std::move(value));
  }
  return json::Object{
      {"source", "admitted_agents_catalog"},
      {"organization_id", std::string(organization_id)},
      {"plugins", std::move(plugins)},
      {"truncated", truncated},
      {"message",
       "Search summaries may be shortened; installation approval shows every declared capability. Refine the query "
       "if results are truncated."},
  };
}

}  // namespace dovek_runtime::plugins::management::catalog
