#pragma once

// A client of the app-server's frames for tests of real `velmora app-server` processes: over the
// daemon's Unix socket, or over the standard input and output of a child it starts. Frames are
// a 4-byte big-endian length and a body; the bodies are the test's to encode and decode. Making a
// client sets SIGPIPE to be ignored in the process, so that writes to a closed peer fail.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_testing {

class FrameClient {
 public:
  // Connects to the socket at `path`; none when nothing listens there.
  static std::optional<FrameClient> connect_unix(const std::filesystem::path& path);
  // Starts `argv` (argv[0] the program) with `env` ("NAME=value" entries) and the client on its
  // standard input and output; its standard error goes to `stderr_path`.
  static FrameClient spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::filesystem::path& stderr_path);

  FrameClient(FrameClient&& o) noexcept;
  FrameClient& operator=(FrameClient&&) = delete;
  ~FrameClient();

  // The length prefix and `body`.
  bool write_frame(std::string_view body);
  // `bytes` as they are (a bare length prefix, half a frame).
  bool write_raw(std::string_view bytes);
  // Ends what the client sends: a half-close of the socket, or the child's input closed.
  void close_output();
  // The next frame's body; none at the end of the stream, on an error, or when nothing complete
  // came within `timeout`.
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Whether the stream ends (after any frames still coming, which are dropped) within `timeout`.
  bool reads_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The child: its exit status once it has exited (128 + the signal that ended it, as a shell
  // shows it), waiting at most `timeout`;
  // none when it is still running then.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  pid_t pid() const { return pid_; }
  int read_fd() const { return read_fd_; }

 private:
  FrameClient(int read_fd, int write_fd, pid_t pid) : read_fd_(read_fd), write_fd_(write_fd), pid_(pid) {}
  // Until `n` bytes wait unread in `in_`, unless the stream ends, fails or the deadline passes.
  // Each read takes what has come, so that a reader of many small frames pays a read for what
  // came at once, not two reads and two polls a frame.
  bool fill(size_t n, std::chrono::steady_clock::time_point deadline);

  int read_fd_ = -1;
  int write_fd_ = -1;  // the same as read_fd_ for a socket
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  // Read and not yet taken: the bytes from `in_start_` on.
  std::string in_;
  size_t in_start_ = 0;
};

}  // namespace dovek_testing
