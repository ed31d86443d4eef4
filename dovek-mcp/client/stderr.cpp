#include "dovek-mcp/client/stderr.h"

#include <fcntl.h>

#include <array>
#include <exception>

#include "async/fd_stream.h"
#include "async/race.h"
#include "async/task.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_mcp::client {

namespace {

constexpr std::string_view kStderrTarget = "dovek_mcp::client";

// How much of a held line may be written before its end is known: not a carriage return at its
// end (it may belong to the line end) and not a character whose bytes have not all arrived.
size_t writable_prefix(std::string_view s) {
  if (s.ends_with('\r')) return s.size() - 1;
  return s.size() - dovek_text::partial_char_at_end(s);
}

struct LogFile {
  const std::string& server;
  dovek_fs::file::Fd fd;

  // Appends `bytes` of the current line, and the line feed when the line ends with them. False,
  // after its event, when they are not UTF-8 or the file refuses them.
  bool put(std::string_view bytes, bool ends_line) {
    if (!dovek_text::is_valid_utf8(bytes)) {
      dovek_log::debug(kStderrTarget, "MCP stderr read failed",
                       {{"server", server}, {"error", "stream did not contain valid UTF-8"}});
      return false;
    }
    std::string out;
    out.reserve(bytes.size() + 1);
    out.append(bytes);
    if (ends_line) out += '\n';
    if (auto w = dovek_fs::file::write_all(fd.get(), out); !w) {
      dovek_log::debug(kStderrTarget, "MCP stderr log write failed",
                       {{"server", server}, {"error", w.error().message()}});
      return false;
    }
    return true;
  }
};

}  // namespace

dovek_async::Async<void> forward_stderr(dovek_async::Executor blocking, std::string server, dovek_fs::file::Fd err,
                                        std::filesystem::path log_path) {
  auto ex = co_await dovek_async::current_executor();
  std::expected<dovek_fs::file::Fd, std::string> opened = std::unexpected(std::string());
  try {
    auto op = dovek_async::run_blocking(blocking, [&log_path]() -> std::expected<dovek_fs::file::Fd, std::string> {
      auto fd = dovek_fs::file::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0666);
      if (!fd) return std::unexpected(fd.error().message());
      return std::move(*fd);
    });
    opened = co_await std::move(op);
  } catch (const std::exception& e) {
    opened = std::unexpected(std::string(e.what()));
  }
  if (!opened) {
    dovek_log::warn(kStderrTarget, "MCP stderr log open failed", {{"server", server}, {"error", opened.error()}});
    co_return;
  }
  LogFile log{server, std::move(*opened)};

  dovek_async::FdStream sd(ex, err.get());
  std::string line;         // the unfinished line, less what was already written of it
  bool line_begun = false;  // part of it is in the file
  size_t scanned = 0;       // bytes of `line` known to hold no line feed
  std::array<char, 8192> chunk;
  for (bool going = true; going;) {
    auto read = sd.read_some(chunk.data(), chunk.size());
    auto r = co_await std::move(read);
    if (r.end) {
      // A last line without a line feed still counts, carriage return and all.
      if (!line.empty() || line_begun) (void)log.put(line, /*ends_line=*/true);
      break;
    }
    if (r.error) {
      dovek_log::debug(kStderrTarget, "MCP stderr read failed", {{"server", server}, {"error", r.error.message()}});
      break;
    }
    line.append(chunk.data(), r.bytes);
    size_t start = 0;
    for (size_t nl; going && (nl = line.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1) {
      scanned = 0;
      std::string_view text = std::string_view(line).substr(start, nl - start);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      going = log.put(text, /*ends_line=*/true);
      line_begun = false;
    }
    line.erase(0, start);
    scanned = line.size();
    if (going && line.size() > kHeldStderrLineBytes) {
      size_t cut = writable_prefix(line);
      going = log.put(std::string_view(line).substr(0, cut), /*ends_line=*/false);
      line.erase(0, cut);
      scanned = line.size();
      line_begun = true;
    }
  }
  // The descriptor belongs to `err`, which closes it as the task ends.
  sd.release();
}

void spawn_stderr_forwarder(dovek_async::Executor ex, dovek_async::Executor blocking, std::string server,
                            dovek_fs::file::Fd err, std::filesystem::path log_path) {
  dovek_async::spawn(ex, forward_stderr(std::move(blocking), std::move(server), std::move(err), std::move(log_path)));
}

}  // namespace dovek_mcp::client
