// The standard-input prompter: one shared reader of standard input, so that lines typed ahead
// of a prompt wait for it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include "async/fd_wait.h"
#include "async/loop.h"
#include "async/published.h"
#include "async/serial.h"
#include "dovek-tools/approval.h"
#include "execution-contracts/cancel_asio.h"
#include "fs/file.h"
#include "log/log.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tools::approval {

using dovek_async::Async;
using dovek_execution_contracts::cancel::with_cancel;

// ---------------------------------------------------------------------------------------------
// Terminal

namespace {

// Reads lines from one descriptor, only while a prompt waits for one, on the loop it first read
// on: its buffer and its watch are that loop's, reached through `call`, and prompts read one at a
// time in the order they asked (first read off every runtime loop, it reads in place, its prompts
// ordered by their gate). A prompt abandoned by cancellation leaves what was typed in the
// buffer for the next prompt. It reads a duplicate of the descriptor, which it closes: the loop's
// registration of it then never meets another user's of the same descriptor.
class LineReader : public std::enable_shared_from_this<LineReader> {
 public:
  explicit LineReader(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), error_(fd_ < 0 ? errno : 0) {}
  ~LineReader() {
    watch_.forget(fd_);
    if (fd_ >= 0) ::close(fd_);
  }

  struct Line {
    std::optional<std::string> text;  // nothing on cancellation
    int error = 0;                    // a read error
  };

  Async<Line> read_line(CancelToken cancel) {
    auto self = shared_from_this();
    auto ex = co_await dovek_async::current_executor();
    auto made = std::make_shared<const std::optional<dovek_async::Loop>>(dovek_async::runtime_loop(ex));
    auto owner = dovek_async::keep_first(owner_, std::move(made));
    if (!*owner) {
      auto here = read_here(std::move(self), std::move(cancel));
      co_return co_await std::move(here);
    }
    auto op = dovek_async::call(**owner, [self = std::move(self), cancel = std::move(cancel)]() mutable {
      return read_here(std::move(self), std::move(cancel));
    });
    co_return co_await std::move(op);
  }

 private:
  // On the owner loop.
  static Async<Line> read_here(std::shared_ptr<LineReader> self, CancelToken cancel) {
    auto waiting = with_cancel(cancel, self->reads_.turn());
    auto turn = co_await std::move(waiting);
    if (!turn) co_return Line{};
    auto reading = self->next_line(cancel);
    auto line = co_await std::move(reading);
    // Nothing is watched between prompts.
    self->watch_.forget(self->fd_);
    co_return line;
  }

  Async<Line> next_line(const CancelToken& cancel) {
    char tmp[8192];
    for (;;) {
      if (error_) co_return Line{std::nullopt, std::exchange(error_, 0)};
      // Only what came since the last look can hold the line break, so a long line costs its
      // length once.
      size_t nl = buf_.find('\n', scanned_);
      scanned_ = buf_.size();
      if (nl != std::string::npos || eof_) {
        // An end of input answers this prompt alone: a terminal reads on after it (Ctrl-D).
        if (nl == std::string::npos) eof_ = false;
        scanned_ = 0;
        std::string line = nl == std::string::npos ? std::exchange(buf_, {}) : buf_.substr(0, nl);
        if (nl != std::string::npos) buf_.erase(0, nl + 1);
        co_return Line{std::move(line), 0};
      }
      dovek_async::FdWait wanted{.fd = fd_, .read = true};
      auto waiting = with_cancel(cancel, watch_.wait(std::span(&wanted, 1), std::nullopt, nullptr));
      if (!co_await std::move(waiting)) co_return Line{};
      if (!wanted.readable) continue;
      // Ready: the read takes what has come without waiting.
      auto n = dovek_fs::file::read_some(fd_, tmp, sizeof tmp);
      if (n && *n > 0) buf_.append(tmp, *n);
      else if (n) eof_ = true;
      else if (n.error().raw_os_error().value_or(EIO) != EAGAIN) error_ = n.error().raw_os_error().value_or(EIO);
    }
  }

  const int fd_;
  // The loop it reads on, once it has read.
  std::atomic<std::shared_ptr<const std::optional<dovek_async::Loop>>> owner_;
  // The owner loop's alone.
  dovek_async::Serial reads_;
  dovek_async::FdWatch watch_;
  bool eof_ = false;
  int error_ = 0;
  std::string buf_;
  // How much of the buffer is known to hold no line break.
  size_t scanned_ = 0;
};

void write_all(int fd, std::string_view s) { (void)dovek_fs::file::write_all(fd, s); }

constexpr std::string_view kTarget = "dovek_tools::approval";

}  // namespace

struct StdinPrompter::Io {
  int in_fd, err_fd;
  std::shared_ptr<LineReader> reader;
};

namespace {
// One reader of standard input at a time for the whole process, so that no prompt loses
// typed-ahead lines: made by the first prompt that finds none alive, and kept by the prompts
// that use it.
std::shared_ptr<LineReader> stdin_reader() {
  static std::atomic<std::weak_ptr<LineReader>> shared;
  auto seen = shared.load();
  for (;;) {
    if (auto r = seen.lock()) return r;
    auto made = std::make_shared<LineReader>(STDIN_FILENO);
    if (shared.compare_exchange_strong(seen, made)) return made;
  }
}
}  // namespace

StdinPrompter::StdinPrompter() : io_(std::make_shared<Io>(Io{STDIN_FILENO, STDERR_FILENO, nullptr})) {}
StdinPrompter::StdinPrompter(int in_fd, int err_fd)
    : io_(std::make_shared<Io>(Io{in_fd, err_fd, std::make_shared<LineReader>(in_fd)})) {}
StdinPrompter::~StdinPrompter() = default;

std::optional<std::string> StdinPrompter::denial_message(const ApprovalRequest& r) const {
  if (std::holds_alternative<ApprovalRequest::BrowserOrigin>(r.value) && !::isatty(io_->in_fd))
    return std::string(kBrowserConsentText);
  return std::nullopt;
}

Async<ApprovalDecision> StdinPrompter::approve(ApprovalRequest request, CancelToken cancel) const {
  auto io = io_;
  if (!::isatty(io->in_fd)) {
    dovek_log::warn(kTarget, "stdin is not a TTY; denying interactive consent", {{"tool", request.tool()}});
    co_return ApprovalDecision::Deny;
  }
  write_all(io->err_fd, "\n" + escape_for_terminal(request.args_preview()) + "\n");
  write_all(io->err_fd, request.terminal_question());
  auto reader = io->reader ? io->reader : stdin_reader();
  LineReader::Line line = co_await reader->read_line(cancel);
  if (line.error) {
    dovek_log::warn(kTarget, "stdin read failed during interactive consent",
                    {{"error", std::string(std::strerror(line.error))}});
    co_return ApprovalDecision::Deny;
  }
  if (!line.text) co_return ApprovalDecision::Deny;
  std::string answer = dovek_text::to_ascii_lower(dovek_text::trim_white_space(*line.text));
  co_return answer == "y" || answer == "yes" ? ApprovalDecision::Approve : ApprovalDecision::Deny;
}

}  // namespace dovek_tools::approval
