/*
 * Finds the transcript of a session by trying the session's file name in each project folder, and
 * reads from it the parent of a given prompt. transcript takes the folder from config_dir, scans
 * "projects" and lets check_candidate judge the first file found by its first user or assistant
 * entry. prompt_parent starts with that same search, so it reads entries only from a file that has
 * passed. Nothing is kept between calls, so each one scans the disk again.
 */
#include "harness/claude/identity.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "formats/json_value.h"
#include "formats/uuid.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "harness/pi/identity.h"

namespace dovek_harness::claude::identity {

using Json = dovek_formats::json::Value;

namespace {

// Counts directory entries of any type, not just folders: the 10,001st ends the search with
// ClaudeHistoryChanged.
constexpr size_t kMaxProjects = 10'000;
constexpr uint64_t kIdentityLimit = 41'943'040;

// The pointer leads into `v` and is valid only while `v` lives unchanged. A value that is not a
// string counts as missing.
const std::string* entry_text(const Json& v, std::string_view key) {
  const Json* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// The decision of one candidate transcript.
[[nodiscard]] std::expected<void, Error> check_candidate(const std::filesystem::path& candidate,
                                                         std::string_view session_id,
                                                         const std::filesystem::path& cwd) {
  const std::unexpected<Error> changed(Error::Kind::ClaudeHistoryChanged);
  auto fd = dovek_fs::file::open_read(candidate, {.follow_links = false});
  if (!fd) return changed;
  dovek_fs::file::LineReader lines(fd->get(), kIdentityLimit);
  std::string line;
  for (;;) {
    auto n = lines.next(line);
    // A failed read and the end of the file give the same error: no user or assistant entry was
    // reached to prove whose file this is.
    if (!n || *n == 0) return changed;
    // The line feed must go first, or a carriage return before it would not be at the end:
    // "{}\r\n" becomes "{}\r", then "{}".
    if (line.ends_with('\n')) line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    auto entry = dovek_formats::json::parse(line);
    if (!entry) return changed;
    const std::string* type = entry_text(*entry, "type");
    // Entries of other types, such as a summary, may come first and are passed over, but they must
    // still parse as JSON.
    if (!type || (*type != "user" && *type != "assistant")) continue;
    const std::string* id = entry_text(*entry, "sessionId");
    const std::string* at = entry_text(*entry, "cwd");
    // The first conversation entry decides alone: a later entry with the right folder cannot make
    // up for a wrong one here.
    if (id && *id == session_id && at && pi::identity::same_path(*at, cwd.native())) return {};
    return changed;
  }
}

}  // namespace

std::optional<std::filesystem::path> config_dir(const dovek_env::Environment& env) {
  if (auto dir = env.get("CLAUDE_CONFIG_DIR")) return std::filesystem::path(std::string(*dir));
  if (auto home = env.get("HOME")) return std::filesystem::path(std::string(*home)) / ".claude";
  if (auto profile = env.get("USERPROFILE")) return std::filesystem::path(std::string(*profile)) / ".claude";
  return std::nullopt;
}

std::expected<std::filesystem::path, Error> transcript(const dovek_env::Environment& env, std::string_view session_id,
                                                       const std::filesystem::path& cwd) {
  const std::unexpected<Error> changed(Error::Kind::ClaudeHistoryChanged);
  // The id becomes a file name below, so its form is checked before any path is built from it.
  if (!dovek_formats::is_canonical_uuid(session_id)) return changed;
  auto config = config_dir(env);
  if (!config) return changed;
  auto reader = dovek_fs::file::DirReader::open(*config / "projects");
  if (!reader) return changed;
  const std::string file_name = std::string(session_id) + ".jsonl";
  size_t seen = 0;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return changed;
    // Reaching the end without a match is the one case reported as HistoryMissing; failures on the
    // way give ClaudeHistoryChanged.
    if (!*entry) return std::unexpected(Error::Kind::HistoryMissing);
    if (++seen > kMaxProjects) return changed;
    const auto dir = *config / "projects" / (*entry)->name;
    bool is_dir = (*entry)->type == DT_DIR;
    // Some file systems do not report an entry's type, so it is looked up. A link to a folder is
    // not followed in either case and is skipped.
    if ((*entry)->type == DT_UNKNOWN) {
      auto st = dovek_fs::file::symlink_status(dir);
      if (!st) return changed;
      is_dir = S_ISDIR(st->st_mode);
    }
    if (!is_dir) continue;
    const auto candidate = dir / file_name;
    auto st = dovek_fs::file::symlink_status(candidate);
    if (!st) {
      // Only a missing file lets the search go on. Any other failure could hide the transcript, so
      // it must not end up as HistoryMissing.
      if (st.error().raw_os_error() == ENOENT) continue;
      return changed;
    }
    if (!S_ISREG(st->st_mode)) return changed;
    // The first file with the session's name settles the result; if it fails the check, later
    // folders are not tried.
    if (auto checked = check_candidate(candidate, session_id, cwd); !checked) return std::unexpected(checked.error());
    return candidate;
  }
}

std::expected<std::optional<std::string>, Error> prompt_parent(const dovek_env::Environment& env,
                                                               std::string_view session_id,
                                                               const std::filesystem::path& cwd,
                                                               std::string_view prompt) {
  using Found = std::expected<std::optional<std::string>, Error>;
  auto path = transcript(env, session_id, cwd);
  if (!path) return std::unexpected(path.error());
  auto fd = dovek_fs::file::open_read(*path);
  if (!fd) return std::unexpected(Error::process_io(std::move(fd.error())));
  dovek_fs::file::LineReader lines(fd->get());
  std::string line;
  const std::unexpected<Error> changed(Error::Kind::ClaudeHistoryChanged);
  for (;;) {
    auto n = lines.next(line);
    // Once the transcript has been accepted, a read failure is reported as an I/O error, not as
    // changed history.
    if (!n) return std::unexpected(Error::process_io(std::move(n.error())));
    if (*n == 0) return changed;
    if (line.ends_with('\n')) line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    auto entry = dovek_formats::json::parse(line);
    if (!entry) return changed;
    const std::string* type = entry_text(*entry, "type");
    const std::string* uuid = entry_text(*entry, "uuid");
    const std::string* id = entry_text(*entry, "sessionId");
    // The prompt's uuid must stand on a user entry of this same session; an entry copied from
    // another session does not match.
    if (!type || *type != "user" || !uuid || *uuid != prompt || !id || *id != session_id) continue;
    const Json* parent = entry->find("parentUuid");
    // Only an explicit null means that the prompt opened the session. A missing parentUuid falls
    // through to the error.
    if (parent && parent->is_null()) return Found(std::nullopt);
    // Parsing is just a test of form. The text is returned as written, so that it still equals the
    // uuid in the file.
    if (parent && parent->is_string() && dovek_formats::Uuid::parse(parent->as_string())) {
      return Found(parent->as_string());
    }
    return changed;
  }
}

}  // namespace dovek_harness::claude::identity
