/*
 * Lists stored sessions as a table, copies one transcript to stdout, or removes a session with its
 * side data. The entry point picks one of the three by the alternative held in the command
 * variant. Showing and removing both resolve an id prefix to a path first, so a prefix that
 * doesn't resolve ends them before a file is touched. Listing turns the store's summaries into one
 * string and prints it in a single call; store and file errors are converted to CliError on the
 * way out.
 */
#include "dovek-cli/cmd/sessions/command.h"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "formats/time.h"
#include "fs/file.h"
#include "fs/path.h"
#include "session-store/image.h"
#include "session-store/overlay.h"
#include "text/terminal.h"
#include "text/utf8.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::sessions {

namespace {

namespace index = dovek_session_store::index;

constexpr size_t kIdWidth = 8;
constexpr size_t kStartedWidth = 19;
constexpr size_t kCwdWidth = 28;
constexpr size_t kMsgsWidth = 5;
constexpr size_t kCopyChunk = 8192;

// `text` then spaces up to `width` characters, and the two spaces between columns.
void column(std::string& out, std::string_view text, size_t width) {
  // Text wider than the column is neither cut nor an error; it pushes the rest of its row to the
  // right. Callers that need alignment shorten it first.
  out += text;
  const size_t n = dovek_text::char_count(text);
  if (n < width) out.append(width - n, ' ');
  out += "  ";
}

std::string started(const dovek_formats::Timestamp& t) {
  constexpr int64_t kDay = 86'400;
  int64_t days = t.seconds / kDay;
  int64_t rest = t.seconds % kDay;
  // Division truncates toward zero, so times before 1970 need a step back. For -1 second, days is
  // 0 and rest is -1; they become day -1 and 86399, shown as 1969-12-31 23:59.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  const auto date = dovek_formats::civil_from_days(days);
  std::array<char, 40> buf{};
  // No time zone is applied, so the clock time is that of the timestamp itself. The text normally
  // has 16 characters, and the column pads it to 19.
  std::snprintf(buf.data(), buf.size(), "%04lld-%02u-%02u %02lld:%02lld", static_cast<long long>(date.year), date.month,
                date.day, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60));
  return buf.data();
}

// A stored text on one row that drives no terminal: its controls, line feeds included, as
// escapes. The transcript's header is anyone's to write.
std::string one_line(std::string_view stored) {
  std::string out;
  dovek_text::append_controls_escaped(out, dovek_text::lossy_utf8(stored));
  return out;
}

// The whole folder when it fits, else "…" and its last characters.
std::string shown_cwd(const std::filesystem::path& cwd) {
  // Escaped before measuring, so the width counts what is printed: one control character may take
  // several columns.
  std::string text = one_line(cwd.native());
  const size_t n = dovek_text::char_count(text);
  if (n <= kCwdWidth) return text;
  // One column is kept for the ellipsis. With 40 characters, 13 are dropped and the last 27 follow
  // it, 28 in all.
  size_t drop = n - (kCwdWidth - 1);
  size_t i = 0;
  while (drop > 0) {
    // Advances by whole decoded characters, so the cut can't fall inside a UTF-8 sequence.
    i += dovek_text::decode(text, i).len;
    --drop;
  }
  return "…" + text.substr(i);
}

velmora_program::CliError failure(const index::StorageError& e) { return velmora_program::CliError(e.message()); }

[[nodiscard]] std::expected<void, velmora_program::CliError> list_sessions(const dovek_config::paths::Paths& paths,
                                                                           bool here) {
  // Stays empty unless only the current folder's sessions are wanted.
  std::optional<std::filesystem::path> filter;
  if (here) {
    auto cwd = dovek_fs::path::current_dir();
    if (!cwd)
      return std::unexpected(velmora_program::CliError("cannot read the current directory", {cwd.error().message()}));
    filter = std::move(*cwd);
  }
  auto listed = index::list(paths, filter);
  if (!listed) return std::unexpected(failure(listed.error()));
  // The store gives them oldest first.
  std::vector<index::SessionSummary> newest_first(std::make_move_iterator(listed->rbegin()),
                                                  std::make_move_iterator(listed->rend()));
  velmora_program::standard_output::put(stdout, listing(newest_first));
  return {};
}

[[nodiscard]] std::expected<void, velmora_program::CliError> show(const dovek_config::paths::Paths& paths,
                                                                  const std::string& id) {
  auto path = index::resolve_prefix(paths, id);
  if (!path) return std::unexpected(failure(path.error()));
  auto fd = dovek_fs::file::open_regular(*path);
  if (!fd) return std::unexpected(velmora_program::CliError(fd.error().message()));
  std::array<char, kCopyChunk> buf;
  // One lock for the whole copy: nothing else in the process interleaves with the transcript.
  flockfile(stdout);
  // Starts out as success. The loop is left only by break, so every outcome passes the unlock
  // below.
  std::expected<void, velmora_program::CliError> result;
  for (;;) {
    auto n = dovek_fs::file::read_some(fd->get(), buf.data(), buf.size());
    if (!n) {
      result = std::unexpected(velmora_program::CliError(n.error().message()));
      break;
    }
    // Zero bytes read means the end of the file; an empty transcript prints nothing and succeeds.
    if (*n == 0) break;
    // The unlocked variant is enough because this thread already holds the stream's lock. A count
    // below the requested one signals a write error.
    if (fwrite_unlocked(buf.data(), 1, *n, stdout) != *n) {
      // Saved at once, since later calls may overwrite errno. If it is 0, EIO stands in below so
      // that the error still has a message.
      const int err = errno;
      velmora_program::standard_output::note_failure(stdout, err);
      result =
          std::unexpected(velmora_program::CliError(dovek_fs::io::IoError::from_errno(err != 0 ? err : EIO).message()));
      break;
    }
  }
  funlockfile(stdout);
  return result;
}

[[nodiscard]] std::expected<void, velmora_program::CliError> remove(const dovek_config::paths::Paths& paths,
                                                                    const std::string& id) {
  auto path = index::resolve_prefix(paths, id);
  if (!path) return std::unexpected(failure(path.error()));
  const std::string shown = dovek_fs::path::path_to_text(*path);
  // The transcript goes first: if that fails, the session's images and overlay are left untouched.
  if (auto removed = dovek_fs::file::remove_file(*path); !removed)
    return std::unexpected(velmora_program::CliError("failed to remove " + shown + ": " + removed.error().message()));
  dovek_session_store::image::cleanup_for_session(*path);
  dovek_session_store::overlay::cleanup_overlay_for_session(*path);
  velmora_program::standard_output::put(stdout, "removed " + shown + "\n");
  return {};
}

}  // namespace

// An empty list gives a single notice without the header row. Otherwise the title comes last and
// unpadded, because its length has no limit here.
std::string listing(const std::vector<index::SessionSummary>& sessions) {
  if (sessions.empty()) return "(no sessions)\n";
  std::string out;
  column(out, "ID", kIdWidth);
  column(out, "STARTED", kStartedWidth);
  column(out, "CWD", kCwdWidth);
  column(out, "MSGS", kMsgsWidth);
  out += "TITLE\n";
  for (const auto& s : sessions) {
    // Cut to eight characters before escaping, so an id with control characters can still come out
    // wider than its column.
    column(out, one_line(dovek_text::first_chars(s.id, kIdWidth)), kIdWidth);
    column(out, started(s.started_at), kStartedWidth);
    column(out, shown_cwd(s.cwd), kCwdWidth);
    column(out, std::to_string(s.message_count), kMsgsWidth);
    // A title is derived from a message, which may hold any text.
    out += s.title ? dovek_text::strip_terminal_controls(*s.title) : "(no title)";
    out += '\n';
  }
  return out;
}

std::expected<void, velmora_program::CliError> run(const dovek_config::paths::Paths& paths,
                                                   const velmora_program::SessionsCommand& command) {
  if (const auto* ls = std::get_if<velmora_program::SessionsCommand::Ls>(&command.value))
    return list_sessions(paths, ls->here);
  if (const auto* s = std::get_if<velmora_program::SessionsCommand::Show>(&command.value)) return show(paths, s->id);
  // Reached when the command is neither of the two above. std::get throws if the variant holds
  // anything but Rm, so a new alternative needs its own branch before this line.
  return remove(paths, std::get<velmora_program::SessionsCommand::Rm>(command.value).id);
}

}  // namespace velmora::cmd::sessions
