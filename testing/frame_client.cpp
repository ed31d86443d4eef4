/*
 * Sends and receives length-prefixed frames over a socket or a child's pipes, with a deadline on
 * reads. Both ways of making a client end in one constructor, so the methods only ask whether the
 * two descriptors are equal and whether there is a pid. Incoming bytes gather in a buffer that
 * fill tops up and read_frame takes from, while reads_to_end goes straight to the descriptor and
 * ignores that buffer. A descriptor of -1 counts as closed, and exited_ means the child has been
 * reaped; the destructor relies on both.
 */
#include "testing/frame_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "fs/file.h"
#include "fs/unix_socket.h"
#include "testing/wait_until.h"

namespace dovek_testing {

namespace {

// A server that has closed its side fails the client's next write instead of ending the test.
void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace

std::optional<FrameClient> FrameClient::connect_unix(const std::filesystem::path& path) {
  ignore_broken_pipes();
  auto fd = dovek_fs::unix_socket::connect(path);
  if (!fd) return std::nullopt;
  auto copy = dovek_fs::unix_socket::duplicate(fd->get());
  if (!copy) return std::nullopt;
  // The client owns one descriptor; the Fd closes its own copy.
  return FrameClient(*copy, *copy, -1);
}

FrameClient FrameClient::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const std::filesystem::path& stderr_path) {
  ignore_broken_pipes();
  // `in` feeds the child's input and `out` carries its output. Both pipes are close-on-exec, so
  // the child keeps only the copies that dup2 puts on 0 and 1.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return FrameClient(-1, -1, -1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // After a failed start the client still owns its pipe ends, but with pid -1 neither wait_exit
  // nor the destructor looks for a child.
  if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The temporaries close the child's ends at once. Were out[1] left open here, the child's exit
  // would not show as the end of the stream.
  dovek_fs::file::Fd{in[0]};
  dovek_fs::file::Fd{out[1]};
  return FrameClient(out[0], in[1], pid);
}

FrameClient::FrameClient(FrameClient&& o) noexcept
    : read_fd_(std::exchange(o.read_fd_, -1)),
      write_fd_(std::exchange(o.write_fd_, -1)),
      pid_(std::exchange(o.pid_, -1)),
      exited_(o.exited_),
      status_(o.status_),
      in_(std::move(o.in_)),
      in_start_(std::exchange(o.in_start_, 0)) {}

FrameClient::~FrameClient() {
  // A socket sits in both fields but must be closed once, which the next line does, also after
  // close_output has set write_fd_ to -1.
  if (write_fd_ >= 0 && write_fd_ != read_fd_) dovek_fs::file::Fd{write_fd_};
  if (read_fd_ >= 0) dovek_fs::file::Fd{read_fd_};
  // A reaped child is skipped because its pid may already belong to another process.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

bool FrameClient::write_raw(std::string_view bytes) {
  return write_fd_ >= 0 && dovek_fs::file::write_all(write_fd_, bytes).has_value();
}

bool FrameClient::write_frame(std::string_view body) {
  std::string frame;
  // The length has to fit in 32 bits. A body of 258 bytes gets the prefix 00 00 01 02.
  const auto n = static_cast<uint32_t>(body.size());
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame.append(body);
  return write_raw(frame);
}

void FrameClient::close_output() {
  if (write_fd_ < 0) return;
  // The socket's descriptor is still needed for reading, so only its sending direction ends; a
  // pipe end is simply closed.
  if (write_fd_ == read_fd_) {
    (void)dovek_fs::unix_socket::shutdown_write(write_fd_);
  } else {
    dovek_fs::file::Fd{write_fd_};
  }
  write_fd_ = -1;
}

bool FrameClient::fill(size_t n, std::chrono::steady_clock::time_point deadline) {
  constexpr size_t kReadSize = 65536;
  while (in_.size() - in_start_ < n) {
    // Rounded down to whole milliseconds, so less than one left counts as a passed deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = read_fd_, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Taken frames are dropped before the buffer grows; afterwards `had` is exactly the unread
    // part, which the loop condition keeps below n.
    if (in_start_ > 0) {
      in_.erase(0, in_start_);
      in_start_ = 0;
    }
    const size_t had = in_.size();
    in_.resize(had + std::max(kReadSize, n - had));
    auto r = dovek_fs::file::read_some(read_fd_, in_.data() + had, in_.size() - had);
    // Cut back to what really came. Bytes of an unfinished frame stay in the buffer, so a
    // read_frame that timed out can be repeated.
    in_.resize(had + (r ? *r : 0));
    if (!r || *r == 0) return false;
  }
  return true;
}

std::optional<std::string> FrameClient::read_frame(std::chrono::milliseconds timeout) {
  if (read_fd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!fill(4, deadline)) return std::nullopt;
  const auto* prefix = reinterpret_cast<const unsigned char*>(in_.data() + in_start_);
  uint32_t n = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | prefix[3];
  // The prefix is not taken yet, hence 4 + n. This call may reallocate `in_`, so `prefix` must not
  // be used after it.
  if (!fill(4 + size_t{n}, deadline)) return std::nullopt;
  std::string body = in_.substr(in_start_ + 4, n);
  in_start_ += 4 + size_t{n};
  if (in_start_ == in_.size()) {
    in_.clear();
    in_start_ = 0;
  }
  return body;
}

bool FrameClient::reads_to_end(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = read_fd_, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    auto r = dovek_fs::file::read_some(read_fd_, buf, sizeof buf);
    if (!r) return true;  // reset by the peer: ended too
    if (*r == 0) return true;
  }
}

std::optional<int> FrameClient::wait_exit(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const bool ended = wait_until(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        // An exit with 3 gives 3, and an end by SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
        return true;
      },
      timeout, std::chrono::milliseconds(20));
  if (!ended) return std::nullopt;
  exited_ = true;
  return status_;
}

}  // namespace dovek_testing
