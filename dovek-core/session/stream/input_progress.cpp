/*
 * Turns a tool call that is still streaming into an occasional short report for display. update
 * drops calls it can't name and calls that come too soon, then cuts the id and name to size and,
 * for apply_patch, asks patch_preview for the file paths. The preview is worked out anew from the
 * arguments received so far, so the only state between calls is the time of the last report.
 */
#include "dovek-core/session/stream/input_progress.h"

#include <vector>

#include "formats/record.h"
#include "text/utf8.h"

namespace dovek_core::session::input_progress {

namespace {

constexpr auto kInterval = std::chrono::milliseconds(250);
constexpr size_t kCallIdChars = 256;
constexpr size_t kNameChars = 64;
constexpr size_t kPatchChars = 8192;
constexpr size_t kDecodeAttempts = 13;
constexpr size_t kPathChars = 80;
constexpr size_t kMaxPaths = 3;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The raw body of the "input" string: up to its closing unescaped quote or the end, at most
// kPatchChars characters.
std::optional<std::string_view> input_body(std::string_view a) {
  // The arguments are usually not complete JSON yet, so the start is matched by hand. "input" must
  // be the first key: {"input":"ab gives ab, while any other first key gives nothing.
  size_t i = 0;
  auto skip = [&] {
    while (i < a.size() && json_space(a[i])) ++i;
  };
  skip();
  if (i >= a.size() || a[i] != '{') return std::nullopt;
  ++i;
  skip();
  constexpr std::string_view kKey = "\"input\"";
  if (a.substr(i, kKey.size()) != kKey) return std::nullopt;
  i += kKey.size();
  skip();
  if (i >= a.size() || a[i] != ':') return std::nullopt;
  ++i;
  skip();
  if (i >= a.size() || a[i] != '"') return std::nullopt;
  ++i;
  size_t start = i;
  size_t chars = 0;
  while (i < a.size() && chars < kPatchChars) {
    if (a[i] == '"') break;
    size_t len = a[i] == '\\' && i + 1 < a.size() ? 2 : dovek_text::decode(a, i).len;
    i += len;
    ++chars;
  }
  return a.substr(start, i - start);
}

}  // namespace

std::string patch_preview(std::string_view arguments) {
  auto body = input_body(arguments);
  if (!body) return {};
  std::string raw(*body);
  std::optional<std::string> patch;
  for (size_t attempt = 0; attempt < kDecodeAttempts; ++attempt) {
    // Adding the quotes back makes the cut body a whole JSON string, which fails to decode only
    // while its end is a broken escape or the content is invalid.
    auto decoded = dovek_formats::from_json<std::string>("\"" + raw + "\"");
    if (decoded) {
      patch = std::move(*decoded);
      break;
    }
    if (raw.empty()) break;
    // Drop the last character and try again.
    raw.resize(dovek_text::floor_char_boundary(raw, raw.size() - 1));
  }
  if (!patch) return {};
  std::vector<std::string> paths;
  std::string_view text = *patch;
  while (!text.empty() && paths.size() < kMaxPaths) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Patches with CRLF line ends would otherwise carry the carriage return into the path.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view rest;
    for (std::string_view prefix : {"*** Add File: ", "*** Update File: ", "*** Delete File: "}) {
      if (line.starts_with(prefix)) rest = line.substr(prefix.size());
    }
    if (rest.empty()) continue;
    std::string path;
    size_t kept = 0;
    for (size_t i = 0; i < rest.size() && kept < kPathChars;) {
      auto d = dovek_text::decode(rest, i);
      // Control characters, 0 to 31 and 127 to 159, are left out and don't count towards the
      // limit, so "a", a tab and "b" give "ab".
      if ((d.c >= 32 && d.c <= 126) || d.c >= 160) {
        dovek_text::append_utf8(path, d.c);
        ++kept;
      }
      i += d.len;
    }
    // Compared after cleaning and cutting, so two long paths that share their first 80 kept
    // characters are listed once.
    if (path.empty() || std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
    paths.push_back(std::move(path));
  }
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += paths[i];
  }
  return out;
}

std::optional<ToolInputProgress> InputProgress::update(const CallProgress& call,
                                                       std::chrono::steady_clock::time_point now) {
  // Checked before the interval, so that a call still without an id or name does not use up the
  // next report.
  if (call.call_id.empty() || call.name.empty()) return std::nullopt;
  // One time serves all calls passed to this object: after a report, another call 100 ms later
  // gets none, and one at exactly 250 ms does.
  if (last_report && now - *last_report < kInterval) return std::nullopt;
  last_report = now;
  ToolInputProgress report;
  report.call_id = std::string(dovek_text::first_chars(call.call_id, kCallIdChars));
  // Only ASCII letters, digits and underscores are kept, so "my-tool" is reported as "mytool" and
  // the size in bytes equals the number of characters.
  for (char c : call.name) {
    if (report.name.size() >= kNameChars) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) report.name += c;
  }
  if (call.name == "apply_patch") report.preview = patch_preview(call.arguments);
  report.input_bytes = call.arguments.size();
  return report;
}

}  // namespace dovek_core::session::input_progress
