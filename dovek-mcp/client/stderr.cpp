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

// What is gathered before one write: the lines that have come together, up to this much.
constexpr size_t kBatchBytes = 65536;

struct LogFile {
  const std::string& server;
  dovek_async::Executor blocking;
  dovek_fs::file::Fd fd;
  std::string pending;  // lines read and not yet written

  // Adds `bytes` of the current line, and the line feed when the line ends with them. False when
  // they are not UTF-8: what came before them is written first, and the event follows.
  dovek_async::Async<bool> add(std::string_view bytes, bool ends_line) {
    if (!dovek_text::is_valid_utf8(bytes)) {
      auto flushing = flush();
      if (co_await std::move(flushing))
        dovek_log::debug(kStderrTarget, "MCP stderr read failed",
                         {{"server", server}, {"error", "stream did not contain valid UTF-8"}});
      co_return false;
    }
    pending.append(bytes);
    if (ends_line) pending += '\n';
    co_return true;
  }

  // Appends what is gathered on the blocking pool, where a write that waits on a slow file system
  // holds no runtime thread. False, after its event, when the file refuses it.
  dovek_async::Async<bool> flush() {
    if (pending.empty()) co_return true;
    auto writing = dovek_child_rpc::write_log(blocking, fd.get(), pending);
    auto failed = co_await std::move(writing);
    pending.clear();
    if (failed) {
      dovek_log::debug(kStderrTarget, "MCP stderr log write failed", {{"server", server}, {"error", *failed}});
      co_return false;
    }
    co_return true;
  }
};

}  // namespace

dovek_async::Async<void> forward_stderr(dovek_async::Executor blocking, std::string server, dovek_fs::file::Fd err,
                                        std::filesystem::path log_path) {
  auto ex = co_await dovek_async::current_executor();
  auto opening = dovek_child_rpc::open_log(blocking, log_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0666);
  auto opened = co_await std::move(opening);
  if (!opened) {
    dovek_log::warn(kStderrTarget, "MCP stderr log open failed", {{"server", server}, {"error", opened.error()}});
    co_return;
  }
  LogFile log{server, std::move(blocking), std::move(*opened)};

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
        auto adding = log.add(text, /*ends_line=*/true);
        going = co_await std::move(adding);
        line_begun = false;
        break;
      }
      case Kind::Part: {
        auto adding = log.add(e.text, /*ends_line=*/false);
        going = co_await std::move(adding);
        line_begun = true;
        break;
      }
      case Kind::End:
        // A last line without a line feed still counts, carriage return and all.
        if (!e.text.empty() || line_begun) {
          auto adding = log.add(e.text, /*ends_line=*/true);
          (void)co_await std::move(adding);
        }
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
    // Lines that came together are written together, once no more of them wait.
    if (!going || !lines.has_line() || log.pending.size() >= kBatchBytes) {
      auto flushing = log.flush();
      if (!co_await std::move(flushing)) going = false;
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
