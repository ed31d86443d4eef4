// The standard-input prompter: one shared reader of standard input, so that lines typed ahead
// of a prompt wait for it.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "async/waiters.h"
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

// Reads lines from one descriptor on a thread of its own, only while a prompt waits for one.
// A prompt abandoned by cancellation leaves what was typed in the buffer for the next prompt.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~LineReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    poke();
    thread_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  struct Line {
    std::optional<std::string> text;  // nothing on cancellation
    int error = 0;                    // a read error
  };

  Async<Line> read_line(CancelToken cancel) {
    {
      std::lock_guard lock(mu_);
      if (!has_line_locked()) {
        wanted_ = true;
        cv_.notify_all();
      }
    }
    std::function<bool()> has_line = [this] {
      std::lock_guard lock(mu_);
      return has_line_locked();
    };
    auto wait = with_cancel(cancel, dovek_async::wait_until(waiters_, std::move(has_line)));
    bool ready = co_await std::move(wait);
    std::lock_guard lock(mu_);
    if (!ready) {
      wanted_ = false;
      poke();
      co_return Line{};
    }
    if (error_) co_return Line{std::nullopt, std::exchange(error_, 0)};
    size_t nl = buf_.find('\n');
    std::string line = nl == std::string::npos ? std::exchange(buf_, {}) : buf_.substr(0, nl);
    if (nl != std::string::npos) buf_.erase(0, nl + 1);
    co_return Line{std::move(line), 0};
  }

 private:
  bool has_line_locked() const { return error_ != 0 || eof_ || buf_.find('\n') != std::string::npos; }
  void poke() {
    if (wake_[1] >= 0) {
      char c = 0;
      (void)dovek_fs::file::write_all(wake_[1], std::string_view(&c, 1));
    }
  }

  void run() {
    char tmp[8192];
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || wanted_; });
        if (stop_) return;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (fds[1].revents & POLLIN) {
        char drain[64];
        (void)dovek_fs::file::read_some(wake_[0], drain, sizeof drain);
        continue;
      }
      if (r < 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto n = dovek_fs::file::read_some(fd_, tmp, sizeof tmp);
      bool notify = false;
      {
        std::lock_guard lock(mu_);
        if (n && *n > 0) buf_.append(tmp, *n);
        else if (n) eof_ = true;
        else if (n.error().raw_os_error().value_or(EIO) != EAGAIN) error_ = n.error().raw_os_error().value_or(EIO);
        if (has_line_locked()) {
          wanted_ = false;
          notify = true;
        }
      }
      if (notify) waiters_->notify_all();
    }
  }

  int fd_;
  int wake_[2];
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, wanted_ = false, eof_ = false;
  int error_ = 0;
  std::string buf_;
  std::shared_ptr<dovek_async::Waiters> waiters_ = std::make_shared<dovek_async::Waiters>();
};

void write_all(int fd, std::string_view s) { (void)dovek_fs::file::write_all(fd, s); }

constexpr std::string_view kTarget = "dovek_tools::approval";

}  // namespace

struct StdinPrompter::Io {
  int in_fd, err_fd;
  std::shared_ptr<LineReader> reader;
};

namespace {
// One reader of standard input for the whole process, so that no prompt loses typed-ahead lines.
std::shared_ptr<LineReader> stdin_reader() {
  static std::mutex mu;
  static std::weak_ptr<LineReader> shared;
  std::lock_guard lock(mu);
  auto r = shared.lock();
  if (!r) {
    r = std::make_shared<LineReader>(STDIN_FILENO);
    shared = r;
  }
  return r;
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
