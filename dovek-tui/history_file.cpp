/*
 * Stores prompts as JSON lines on disk and reads them back as a list of texts. Both directions use
 * one description of `Line`, so a change to its fields changes what is written and also what
 * existing files must contain. Appending makes the parent directories, opens, writes and closes
 * within one call; loading reads the whole file at once. Neither keeps state between calls.
 */
#include "dovek-tui/history_file.h"

#include <fcntl.h>

#include <chrono>
#include <cstdint>

#include "formats/record.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_tui::history_file {

namespace {

struct Line {
  std::string text;
  uint64_t ts = 0;
};

// Both fields are required: a line without `ts` is skipped on load, although load returns only the
// text.
constexpr auto describe(dovek_formats::tag_t<Line>) {
  using namespace dovek_formats;
  return record<Line>("HistoryLine", req("text", &Line::text), req("ts", &Line::ts));
}

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

// Creates `dir` and its missing ancestors (0777 less the umask).
[[nodiscard]] std::expected<void, IoError> make_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (auto st = dovek_fs::file::status(dir); st && S_ISDIR(st->st_mode)) return {};
  // A root is its own parent path, so the second test ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (auto r = make_dirs(dir.parent_path()); !r) return r;
  auto r = dovek_fs::file::make_dir(dir, 0777);
  // Another process may create the directory between the status check and this call, so
  // AlreadyExists counts as success.
  if (!r && r.error().kind() != ErrorKind::AlreadyExists) return r;
  return {};
}

}  // namespace

std::vector<std::string> load(const std::filesystem::path& path) {
  auto content = dovek_fs::file::read_regular_file(path);
  // One invalid byte anywhere gives up the whole history, not just its line.
  if (!content || !dovek_text::is_valid_utf8(*content)) return {};
  std::vector<std::string> texts;
  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still parsed; the empty rest then ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto entry = dovek_formats::from_json<Line>(line);
    if (!entry) {
      dovek_log::warn("dovek_tui::history_file", "skipping malformed history line", {{"error", entry.error().message}});
      continue;
    }
    texts.push_back(std::move(entry->text));
  }
  if (texts.size() > kMaxEntries)
    texts.erase(texts.begin(), texts.begin() + static_cast<ptrdiff_t>(texts.size() - kMaxEntries));
  return texts;
}

std::expected<void, IoError> append(const std::filesystem::path& path, std::string_view text) {
  if (text.empty()) return {};
  if (auto r = make_dirs(path.parent_path()); !r) return r;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  Line line{.text = std::string(text), .ts = secs.count() < 0 ? 0 : static_cast<uint64_t>(secs.count())};
  // JSON escapes newlines inside the text, so a prompt of several lines stays one line, as load
  // expects.
  std::string bytes = dovek_formats::to_json(line) + "\n";
  // Non-blocking: a FIFO in the file's place fails the append rather than hold the chat for a reader.
  auto fd = dovek_fs::file::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, dovek_fs::atomic::kPrivateFileMode);
  if (!fd) return std::unexpected(fd.error());
  size_t written = 0;
  if (auto w = dovek_fs::file::write_all(fd->get(), bytes, &written); !w) return w;
  // An error that shows only at close still reaches the caller.
  return fd->close();
}

}  // namespace dovek_tui::history_file
