/*
 * Parses the release notes, decides whether a start owes the user a What's New notice, and turns
 * notes into display text. whats_new_for takes the changelog lock, finds the last seen version in
 * the changelog state or else in the updater's state, and returns a notice only when that version
 * is older than the running one and the notes have a section for it. The notice carries the lock
 * with it, and acknowledge() writes the new state before letting go. Until then the stored state
 * is unchanged, so a notice that is never acknowledged is due again at a later start.
 */
#include "dovek-chat/app/changelog/changelog.h"

#include <cerrno>
#include <utility>

#include "config/paths.h"
#include "dovek-chat/app/changelog/changelog_data.h"
#include "formats/record.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "fs/lock.h"
#include "log/log.h"
#include "text/utf8.h"
#include "updater/state.h"
#include "velmora-program/cli.h"

namespace dovek_chat::app::changelog {

// Both fields are required: a state file without schema_version fails to decode instead of taking
// the struct's default of 1.
constexpr auto describe(dovek_formats::tag_t<ChangelogState>) {
  using namespace dovek_formats;
  using T = ChangelogState;
  return record<T>("ChangelogState", req("schema_version", &T::schema_version),
                   req("last_seen_version", &T::last_seen_version));
}

}  // namespace dovek_chat::app::changelog

DOVEK_DEFINE_RECORD_CODEC(dovek_chat::app::changelog::ChangelogState);

namespace dovek_chat::app::changelog {

namespace {

constexpr std::string_view kTarget = "velmora::changelog";
// A larger file than the state needs is still read and judged by its content; the bound only
// keeps a start from reading a file of any size into memory.
constexpr uint64_t kMaxStateBytes = 64 * 1024 * 1024;

// Looks at the shape only: ten characters, dashes at indexes 4 and 7, digits elsewhere. Month and
// day ranges are not checked.
bool is_date(std::string_view s) {
  if (s.size() != 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// Takes what follows "## ". For "[0.1.116] - 2026-11-30" the separator is at 9, the date starts at
// 12, and the seven characters between the brackets go to the version parser. A hyphen inside a
// version, as in 0.1.2-rc.1, has no spaces around it and so does not split the heading.
std::optional<dovek_formats::SemVer> release_heading(std::string_view rest) {
  size_t sep = rest.find(" - ");
  if (sep == std::string_view::npos || !is_date(rest.substr(sep + 3))) return std::nullopt;
  std::string_view v = rest.substr(0, sep);
  // The length check comes first: front() and back() need a non-empty view, and a lone "[" would
  // make size() - 2 wrap around.
  if (v.size() < 2 || v.front() != '[' || v.back() != ']') return std::nullopt;
  return dovek_formats::SemVer::parse(v.substr(1, v.size() - 2));
}

// Every failure, from reading the file to parsing the version, comes back as text for the caller's
// single warning.
[[nodiscard]] std::expected<dovek_formats::SemVer, std::string> read_state(const std::filesystem::path& path) {
  auto text = dovek_fs::file::read_regular_file(path, {.max_bytes = kMaxStateBytes});
  if (!text) return std::unexpected(text.error().message());
  auto state = dovek_formats::from_json<ChangelogState>(*text);
  if (!state) return std::unexpected(state.error().to_string());
  if (state->schema_version != 1)
    return std::unexpected("unsupported changelog state schema " + std::to_string(state->schema_version));
  auto v = dovek_formats::SemVer::parse(state->last_seen_version);
  if (!v) return std::unexpected("invalid last_seen_version: " + state->last_seen_version);
  return *v;
}

// The version the updater last recorded as installed, from a state file its own reader accepts.
std::optional<dovek_formats::SemVer> updater_version(const std::filesystem::path& path) {
  // A missing or rejected file and an unparsable version all give nullopt, which whats_new_for
  // takes as no sign of an update.
  auto state = dovek_updater::state::UpdateState::read(path);
  if (!state) return std::nullopt;
  return dovek_formats::SemVer::parse(state->current_version);
}

}  // namespace

// Made by the start's file work and handed to the interface, whose start alone acknowledges it.
struct WhatsNew::Ack {
  // Doubles as the take-once flag: acknowledge() empties it, and an empty path means there is
  // nothing left to write.
  std::optional<std::filesystem::path> path;
  dovek_formats::SemVer version;
  std::optional<dovek_fs::file::Fd> lock;
};

// Walks the text line by line with at most one section open. Only lines beginning with "## " end a
// section; "### Added" has a third '#' where the space would be, so it stays in the notes. Lines
// before the first release heading are dropped.
std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
  std::vector<ChangelogEntry> out;
  std::optional<ChangelogEntry> open;
  auto close = [&] {
    if (!open) return;
    open->notes = std::string(dovek_text::trim_white_space(open->notes));
    out.push_back(std::move(*open));
    open.reset();
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline `nl` is npos, so substr takes the rest of the text as the last line.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("## ")) {
      // Closes before the heading is judged, so a heading that opens no section, such as "##
      // [Unreleased]", still ends the one before it and its own lines go nowhere.
      close();
      if (auto v = release_heading(line.substr(3))) open = ChangelogEntry{std::move(*v), {}};
      continue;
    }
    if (open) {
      open->notes += line;
      open->notes += '\n';
    }
  }
  // The last section has no heading after it to close it.
  close();
  return out;
}

// files() must hold at least one file, since front() of an empty span is undefined.
std::string_view builtin_changelog() { return data::files().front().bytes; }

// The function-local static is initialised once even with concurrent first calls, and the returned
// reference stays valid until static destruction.
const std::vector<ChangelogEntry>& changelog_text() {
  static const std::vector<ChangelogEntry> parsed = parse_changelog(builtin_changelog());
  return parsed;
}

// Iterates backwards because the notes are kept newest first and the notice reads oldest first.
// With no entries only the title remains.
std::string render_whats_new(const std::vector<ChangelogEntry>& entries) {
  std::string out = "# What's New in Velmora Dovek";
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    out += "\n\n## Velmora Dovek " + it->version.to_string() + "\n\n" + it->notes;
  return out;
}

// Removes each "**" from left to right without pairing openers and closers. A single '*' is kept,
// so "a***b" becomes "a*b".
std::string strip_bold_markers(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

void persist_state(const std::filesystem::path& path, const dovek_formats::SemVer& version) {
  auto fail = [](const std::string& e) {
    dovek_log::warn(kTarget, "failed to persist changelog state", {{"error", e}});
  };
  // A bare file name has an empty parent path, which leaves no directory to create.
  if (!path.has_parent_path()) return fail("changelog state path has no parent");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  std::string text = dovek_formats::to_json_pretty(ChangelogState{1, version.to_string()});
  if (auto ok = dovek_fs::atomic::atomic_write(path, text); !ok) fail(ok.error().message());
}

// Const because it changes only the shared Ack. The first call takes path and lock out of it, so
// later calls from any copy find no path. The lock is a local that lives until return, so it
// covers the write; a failed write is only logged, and the lock is released all the same.
void WhatsNew::acknowledge() const {
  auto path = std::exchange(ack_->path, std::nullopt);
  auto lock = std::exchange(ack_->lock, std::nullopt);  // released once the state is written
  if (path) persist_state(*path, ack_->version);
}

// Each early return destroys the local lock and so releases it; only a returned notice keeps
// holding it. Failures are logged and give no notice, so they never stop a start.
std::optional<WhatsNew> whats_new_for(const dovek_config::paths::Paths& paths, const dovek_formats::SemVer& current,
                                      const std::vector<ChangelogEntry>& entries) {
  std::error_code ec;
  std::filesystem::create_directories(paths.update_dir(), ec);
  if (ec) {
    dovek_log::warn(kTarget, "failed to create changelog state directory", {{"error", ec.message()}});
    return std::nullopt;
  }
  auto lock = dovek_fs::lock::try_lock_exclusive(paths.changelog_lock_file());
  if (!lock) {
    dovek_log::warn(kTarget, "failed to open changelog state lock", {{"error", lock.error().message()}});
    return std::nullopt;
  }
  // Two layers: the outer result reports a lock that could not be tried, the inner optional is
  // empty when someone else holds it. The latter is ordinary with two starts at once, hence debug
  // and not warn.
  if (!lock->has_value()) {
    dovek_log::debug(kTarget, "changelog state is locked by another process",
                     {{"error", dovek_fs::io::IoError::from_errno(EWOULDBLOCK).message()}});
    return std::nullopt;
  }
  std::optional<dovek_formats::SemVer> last_seen;
  std::error_code exists_ec;
  // symlink_status does not follow links, so a dangling link counts as present and its failed read
  // is logged. A status that cannot be obtained counts as absent.
  if (std::filesystem::exists(std::filesystem::symlink_status(paths.changelog_state_file(), exists_ec))) {
    auto state = read_state(paths.changelog_state_file());
    if (state) last_seen = std::move(*state);
    else dovek_log::warn(kTarget, "failed to read changelog state", {{"error", state.error()}});
  }
  // Reached with no state file and also with one that was rejected. If the updater recorded
  // 0.1.115 and 0.1.116 is running, 0.1.115 becomes the last seen version. If it recorded 0.1.116
  // or nothing usable, the running version is written as seen, replacing a rejected file, and no
  // notice is due.
  if (!last_seen) {
    auto installed = updater_version(paths.update_version_file());
    if (installed && dovek_formats::older(*installed, current)) {
      last_seen = std::move(*installed);
    } else {
      // A first installation starts silently.
      persist_state(paths.changelog_state_file(), current);
      return std::nullopt;
    }
  }
  // Equal versions and downgrades are silent and leave the file alone: a stored 0.2.0 stays while
  // 0.1.116 runs.
  if (!dovek_formats::older(*last_seen, current)) return std::nullopt;
  std::vector<ChangelogEntry> mine;
  // Only the running version's section is shown, even when the update skipped several releases.
  for (const auto& e : entries)
    if (e.version == current) mine.push_back(e);
  // Nothing is recorded here, so the last seen version stays as it was.
  if (mine.empty()) return std::nullopt;
  auto ack = std::make_shared<WhatsNew::Ack>();
  ack->path = paths.changelog_state_file();
  ack->version = current;
  // Unwraps the expected and the optional, and moves the descriptor into the Ack so that the lock
  // outlives this call.
  ack->lock = std::move(**lock);
  return WhatsNew(render_whats_new(mine), std::move(ack));
}

std::optional<WhatsNew> whats_new(const dovek_config::paths::Paths& paths) {
  // The parse result is dereferenced unchecked, so kVersion must be a valid semantic version.
  return whats_new_for(paths, *dovek_formats::SemVer::parse(velmora_program::kVersion), changelog_text());
}

std::string whats_new_text(const dovek_formats::SemVer& current, const std::vector<ChangelogEntry>& entries) {
  std::vector<ChangelogEntry> shipped;
  // Keeps versions not newer than `current`: for 0.1.116 that drops 0.1.117 and keeps
  // 0.1.116-rc.1, since a pre-release precedes its release.
  for (const auto& e : entries)
    if (!dovek_formats::older(current, e.version)) shipped.push_back(e);
  return render_whats_new(shipped);
}

std::string whats_new() {
  return whats_new_text(*dovek_formats::SemVer::parse(velmora_program::kVersion), changelog_text());
}

}  // namespace dovek_chat::app::changelog

namespace dovek_chat::app::changelog {

// Works one line at a time, judging each by what follows its leading white space. Lines that are
// neither heading nor bullet are kept as they are, indentation included; headings and bullets lose
// theirs.
std::vector<std::string> changelog_lines(std::string_view text) {
  // Only one final newline is dropped, so a text ending in a blank line still shows it. An empty
  // text gives one empty line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> out;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t lead = 0;
    while (lead < line.size() && is_space(line[lead])) ++lead;
    std::string_view rest = line.substr(lead);
    size_t hashes = 0;
    while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
    // Handled first so that a line of white space alone passes through unchanged.
    if (rest.empty()) {
      out.emplace_back(line);
    } else if (hashes >= 1 && hashes <= 6 && hashes < rest.size() && rest[hashes] == ' ') {
      out.emplace_back(rest.substr(hashes + 1));
    } else if (rest.starts_with("- ")) {
      out.push_back("\u2022 " + std::string(rest.substr(2)));
    } else {
      out.emplace_back(line);
    }
    // Tested after the line is added, so a last line without a newline is still included.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace dovek_chat::app::changelog
