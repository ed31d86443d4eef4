#pragma once

// A stand-in for a Dovek daemon of another version, for tests of the daemon link: it holds the
// daemon lock (with this process's pid), serves the control socket on a thread of its own,
// answers initialize with the version and protocol it is given, and leaves (socket and lock)
// after answering a shutdown request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon-link/paths.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "env/environment.h"
#include "fs/file.h"

namespace dovek_daemon_link::fake {

struct DaemonSpec {
  std::string version = "0.1.100";
  int32_t protocol = 52;
  // The count of sessions with work, and the sessions listed in initialize and shutdown replies.
  uint32_t working = 0;
  std::vector<dovek_protocol::v1::WorkingSession> sessions;
  std::string installation_id = "fake-installation";
  // False: connections are accepted and never answered.
  bool answers = true;
  // How initialize is answered: its response, an error reply, or a reply of another kind.
  enum class Initialize : uint8_t { Answer, Error, OtherReply };
  Initialize initialize = Initialize::Answer;
  // How a shutdown is met: answered, refused with an error reply (it stays), or with the
  // connection closed unanswered (it leaves).
  enum class Shutdown : uint8_t { Answer, Refuse, HangUp };
  Shutdown shutdown = Shutdown::Answer;
  // How long it stays (lock held) after answering a shutdown.
  std::chrono::milliseconds leave_after{0};
  // Whether it takes the daemon lock; a desktop server holds none.
  bool holds_lock = true;
  // Starts and resumes are refused as outside the folders it serves.
  bool refuses_folders = false;
  // The error text of the requests it does not serve.
  std::string refusal = "the fake daemon does not serve this";
  // The session a resume opens.
  dovek_protocol::v1::ThreadInfo resumed{};
};

class FakeDaemon {
 public:
  FakeDaemon(const DaemonPaths& paths, DaemonSpec spec)
      : FakeDaemon(paths.control_socket, paths.lock, std::move(spec)) {}
  FakeDaemon(const std::filesystem::path& socket, const std::filesystem::path& lock, DaemonSpec spec);
  ~FakeDaemon();

  // The upgrade flag of the shutdown request it got; none before one came.
  std::optional<bool> shutdown_upgrade() const;
  std::vector<dovek_protocol::v1::InitializeRequest> initialize_requests() const;
  // Whether it has let go of the lock and the socket.
  bool left() const { return left_.load(); }

 private:
  void serve();
  // Serves one connection until it ends, a shutdown, or the stop; true when it is to leave.
  bool serve_connection(int fd);
  void leave();

  std::filesystem::path socket_;
  DaemonSpec spec_;
  dovek_fs::file::Fd lock_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::optional<bool> upgrade_;
  std::vector<dovek_protocol::v1::InitializeRequest> initializes_;
  std::atomic<bool> left_{false};
  std::thread thread_;
};

// The environment of a daemon started under `home`.
dovek_env::Environment daemon_env(const std::filesystem::path& home);

// Ends the daemon that holds the lock of `paths`, unless it is this process's stand-in, and waits
// (up to 20 s) until the lock is free.
void stop_daemon(const DaemonPaths& paths);

}  // namespace dovek_daemon_link::fake
