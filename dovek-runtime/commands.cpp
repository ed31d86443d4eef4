/*
 * Turns the Markdown files of one folder into a sorted list of commands. discover passes over
 * entries that are not candidates without a word, by type, extension and name encoding; load then
 * checks the name, reads the file, splits off the front matter and settles the description,
 * logging one warning for a file it rejects. Nothing is kept between calls.
 */
#include "dovek-runtime/commands.h"

#include <algorithm>

#include "fs/file.h"
#include "fs/path.h"
#include "log/log.h"
#include "skills/front_matter.h"
#include "text/ascii.h"
#include "text/text.h"

namespace dovek_runtime::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "dovek_runtime::commands";
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxDescriptionBytes = 1024;
// Counted in characters, unlike the byte limits above. UTF-8 needs at most 4 bytes for each, so a
// derived description takes at most 480 bytes and never hits the 1024-byte limit.
constexpr size_t kDerivedDescriptionChars = 120;
// A template is at most 32 KiB; a file far beyond that is not read in full.
constexpr uint64_t kMaxFileBytes = 1 << 20;

// Keeps the full file name beside the command, because the command name has lost the extension
// that breaks ties in the sort.
struct Found {
  std::string file_name;
  Command command;
};

// Steps by whole code points so that multi-byte white space is seen too. The text must be valid
// UTF-8, which discover checks before it calls load.
bool has_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = dovek_text::decode(s, i);
    if (dovek_text::is_white_space(d.c)) return true;
    i += d.len;
  }
  return false;
}

// Uses the first non-blank line without its leading '#' marks: "## Deploy it  " gives "Deploy it".
// A line of only "###" gives an empty result, which load rejects; later lines are not tried.
std::string derived_description(std::string_view body) {
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    std::string_view line = body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? body.size() : end + 1;
    std::string_view t = dovek_text::trim_white_space(line);
    if (t.empty()) continue;
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    t = dovek_text::trim_white_space(t);
    return std::string(dovek_text::first_chars(t, kDerivedDescriptionChars));
  }
  return {};
}

void skip(std::string_view message, std::string_view field, std::string_view value) {
  dovek_log::warn(kTarget, message, {{field, value}});
}

// `name` is moved only in the final return, because the rejections before it still log it.
std::optional<Command> load(const fs::path& path, std::string name) {
  if (name.size() > kMaxNameBytes || has_white_space(name) ||
      !dovek_fs::path::validate_path_component(name, "command name")) {
    skip("skipping command: invalid name", "command", name);
    return std::nullopt;
  }
  // Links are refused again here, since the entry may have changed after discover looked at its
  // type.
  auto bytes = dovek_fs::file::read_regular_file(path, {.max_bytes = kMaxFileBytes, .follow_links = false});
  if (bytes && !dovek_text::is_valid_utf8(*bytes))
    bytes = std::unexpected(dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::InvalidData, "not UTF-8"));
  if (!bytes) {
    // The size case is recognised by the wording of the reader's message, so the two must change
    // together. It is reported like an oversized body.
    if (bytes.error().message().starts_with("file is larger than")) {
      skip("skipping command: body is empty or too large", "command", name);
    } else {
      skip("skipping unreadable command", "path", dovek_fs::path::path_to_text(path));
    }
    return std::nullopt;
  }
  // Unlike a skill's, a command's empty description line leaves an earlier one in place.
  auto parts = dovek_skills::read_front_matter(*bytes, {.empty_value_replaces_description = false});
  if (!parts) {
    skip("skipping command: malformed frontmatter", "command", name);
    return std::nullopt;
  }
  // The limit applies to the body alone, without the front matter: 32768 bytes pass, 32769 do not.
  if (dovek_text::is_blank(parts->body) || parts->body.size() > kMaxCommandBody) {
    skip("skipping command: body is empty or too large", "command", name);
    return std::nullopt;
  }
  // A description that is present but empty does not fall back to the body; it is rejected below.
  std::string description = parts->description ? *parts->description : derived_description(parts->body);
  if (description.empty() || description.size() > kMaxDescriptionBytes) {
    skip("skipping command: invalid description", "command", name);
    return std::nullopt;
  }
  return Command{std::move(name), std::move(description), path, std::move(parts->body)};
}

}  // namespace

std::vector<Command> CommandCatalog::discover(const fs::path& folder) {
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing error ends the loop but keeps the commands found so far.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    // Separate from `ec`, so a failed type query skips one entry and does not end the listing.
    std::error_code type_ec;
    // The entry itself must be a regular file: a link is never followed.
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    std::string file_name = entry.path().filename().native();
    // The last dot splits the name, so "a.b.md" is the command "a.b", while ".md" has no name and
    // is passed over.
    size_t dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    std::string_view ext = std::string_view(file_name).substr(dot + 1);
    if (!dovek_text::iequals_ascii(ext, "md")) continue;
    std::string name = file_name.substr(0, dot);
    if (!dovek_text::is_valid_utf8(name)) continue;
    if (auto command = load(entry.path(), std::move(name))) found.push_back({file_name, std::move(*command)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.command.name != b.command.name) return a.command.name < b.command.name;
    return a.file_name < b.file_name;
  });
  std::vector<Command> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.command));
  return out;
}

}  // namespace dovek_runtime::commands
