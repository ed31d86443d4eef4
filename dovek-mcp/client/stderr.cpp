#include "dovek-mcp/client/stderr.h"

#include <fcntl.h>

#include "async/fd_stream.h"
#include "async/race.h"
#include "async/task.h"
#include "child-rpc/drain.h"
#include "child-rpc/line_reader.h"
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
  auto opening =
      dovek_child_rpc::open_log(std::move(blocking), log_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0666);
  auto opened = co_await std::move(opening);
  if (!opened) {
    dovek_log::warn(kStderrTarget, "MCP stderr log open failed", {{"server", server}, {"error", opened.error()}});
    co_return;
  }
  LogFile log{server, std::move(*opened)};

  dovek_async::FdStream sd(ex, err.get());
  using Kind = dovek_child_rpc::LineEvent::Kind;
  dovek_child_rpc::LineReader lines(
      sd, {.max = kHeldStderrLineBytes, .over = dovek_child_rpc::LineLimits::Over::Split, .split_at = writable_prefix});
  bool line_begun = false;  // part of the line in hand is in the file
  for (bool going = true; going;) {
    auto reading = lines.next();
    auto e = co_await std::move(reading);
    switch (e.kind) {
      case Kind::Line: {
        std::string_view text = e.text;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        going = log.put(text, /*ends_line=*/true);
        line_begun = false;
        break;
      }
      case Kind::Part:
        going = log.put(e.text, /*ends_line=*/false);
        line_begun = true;
        break;
      case Kind::End:
        // A last line without a line feed still counts, carriage return and all.
        if (!e.text.empty() || line_begun) (void)log.put(e.text, /*ends_line=*/true);
        going = false;
        break;
      case Kind::Failed:
      case Kind::Cancelled:
        dovek_log::debug(kStderrTarget, "MCP stderr read failed", {{"server", server}, {"error", e.error.message()}});
        going = false;
        break;
      case Kind::Overlong:
        going = false;
        break;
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
