/*
 * Plays a daemon on one background thread, which accepts a connection, reads length-prefixed
 * request frames and answers them as the spec says. The constructor takes the lock, listens and
 * makes a wake pipe before the thread starts; the destructor writes to that pipe, which ends the
 * thread's waits for input, and then joins it. The recorded requests are shared with the test's
 * thread under a mutex. The listening socket and the lock need none, because leave() runs either
 * on the serving thread or after the join.
 */
#include "daemon-link/fake_daemon_testing.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "daemon-link/lock.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/lock.h"
#include "fs/unix_socket.h"
#include "testing/wait_until.h"

namespace dovek_daemon_link::fake {

namespace {

namespace v1 = dovek_protocol::v1;

// Waits until `fd` is readable or the stop pipe is: false for the stop.
bool wait_readable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // The stop is looked at first, so it wins when both are ready. Its byte is never read from the
    // pipe, so later waits see it as well.
    if (fds[1].revents != 0) return false;
    // This is also reached when `fd` has only a hang-up or an error; the read or accept that
    // follows finds that out.
    return true;
  }
}

// False covers the stop, a read error and a peer that closed, even when part of the bytes has
// already arrived.
bool read_exact(int fd, int wake, char* out, size_t n) {
  while (n > 0) {
    if (!wait_readable(fd, wake)) return false;
    auto got = dovek_fs::file::read_some(fd, out, n);
    if (!got || *got == 0) return false;
    out += *got;
    n -= *got;
  }
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; otherwise SIGPIPE could end
    // the whole test process. A send may take only part of the bytes, hence the loop.
    ssize_t put = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (put <= 0) return false;
    off += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

FakeDaemon::FakeDaemon(const std::filesystem::path& socket, const std::filesystem::path& lock, DaemonSpec spec)
    : socket_(socket), spec_(std::move(spec)) {
  std::filesystem::create_directories(socket.parent_path());
  if (spec_.holds_lock) {
    auto held = dovek_fs::lock::try_lock_exclusive(lock);
    if (!held || !*held) throw std::runtime_error("the fake daemon could not take the lock");
    // The lock file is cut to nothing before the pid goes in. Otherwise writing 678 over an old
    // 12345 would leave 67845.
    lock_ = std::move(**held);
    (void)dovek_fs::file::truncate(lock_.get(), 0);
    (void)dovek_fs::file::write_all(lock_.get(), std::to_string(::getpid()));
  }
  // A socket file left from an earlier run would make the bind fail, even with nobody listening on
  // it.
  std::filesystem::remove(socket);
  auto fd = dovek_fs::unix_socket::listen(socket, 0600);
  if (!fd) throw std::runtime_error("the fake daemon could not listen: " + fd.error().message());
  listen_fd_ = *fd;
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
  // The thread starts last, since serve() uses the listening socket and the wake pipe from its
  // first step.
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  (void)dovek_fs::file::write_all(wake_[1], "x");
  // The join comes before leave() and before the pipe is closed, as the thread may still be using
  // all of these.
  thread_.join();
  leave();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::optional<bool> FakeDaemon::shutdown_upgrade() const {
  std::lock_guard lock(mu_);
  return upgrade_;
}

std::vector<v1::InitializeRequest> FakeDaemon::initialize_requests() const {
  std::lock_guard lock(mu_);
  return initializes_;
}

void FakeDaemon::leave() {
  // The check makes a second call harmless: the destructor also calls this after a shutdown, when
  // another daemon may already have its own socket at the same path.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
  }
  // The lock goes after the socket, so whoever waits for the lock no longer finds this daemon's
  // socket file. The flag comes last and therefore vouches for both.
  lock_ = dovek_fs::file::Fd();
  left_.store(true);
}

void FakeDaemon::serve() {
  while (wait_readable(listen_fd_, wake_[0])) {
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Connections are served one at a time; another client waits in the accept queue until this
    // one ends.
    bool leaving = serve_connection(conn);
    ::close(conn);
    // The connection is already closed here, but the socket file and the lock stay for
    // `leave_after`. That holds for an answered shutdown and for a hang-up.
    if (leaving) {
      // Cut short by the stop.
      pollfd wake{wake_[0], POLLIN, 0};
      (void)::poll(&wake, 1, static_cast<int>(spec_.leave_after.count()));
      leave();
      return;
    }
  }
}

bool FakeDaemon::serve_connection(int fd) {
  for (;;) {
    char prefix[4];
    if (!read_exact(fd, wake_[0], prefix, 4)) return false;
    // The length is big-endian: the bytes 0, 0, 1, 2 give 258. The cast to uint8_t keeps a signed
    // char of 0x80 or more from spreading its sign bit over the higher bytes.
    uint32_t len = (uint32_t(uint8_t(prefix[0])) << 24) | (uint32_t(uint8_t(prefix[1])) << 16) |
                   (uint32_t(uint8_t(prefix[2])) << 8) | uint32_t(uint8_t(prefix[3]));
    std::string body(len, '\0');
    if (!read_exact(fd, wake_[0], body.data(), len)) return false;
    // Frames are still read and dropped, so the client sees an open connection that stays silent.
    if (!spec_.answers) continue;
    auto frame = v1::decode_client_frame(body);
    if (!frame || !frame->request()) continue;
    const auto& request = *frame->request();
    v1::ServerFrame out;
    auto& response = out.set_response();
    // The client pairs replies with requests by this id.
    response.id = request.id;
    bool leaving = false;
    if (const auto* init = request.initialize_request()) {
      {
        // Recorded before the reply is sent, so a test that has its reply also finds the request
        // here.
        std::lock_guard lock(mu_);
        initializes_.push_back(*init);
      }
      if (spec_.initialize == DaemonSpec::Initialize::Error) {
        response.set_error() = v1::Error{v1::ErrorCode::Internal, "not now"};
      } else if (spec_.initialize == DaemonSpec::Initialize::OtherReply) {
        // A valid reply of the wrong kind, which a client has to tell apart from an error reply.
        response.set_accepted().accepted = true;
      } else {
        auto& r = response.set_initialize_response();
        r.protocol_version = spec_.protocol;
        r.server = v1::ServerInfo{.name = "fake", .version = spec_.version};
        r.installation_id = spec_.installation_id;
        r.working_sessions = spec_.working;
        r.working = spec_.sessions;
      }
    } else if (const auto* shutdown = request.server_shutdown_request()) {
      {
        // The flag is kept before the spec decides the outcome, so it can be read after a refusal
        // or a hang-up too.
        std::lock_guard lock(mu_);
        upgrade_ = shutdown->upgrade;
      }
      if (spec_.shutdown == DaemonSpec::Shutdown::HangUp) return true;
      if (spec_.shutdown == DaemonSpec::Shutdown::Refuse) {
        response.set_error() = v1::Error{v1::ErrorCode::Conflict, "busy"};
      } else {
        response.set_server_shutdown_response().working = spec_.sessions;
        leaving = true;
      }
    } else if (spec_.refuses_folders && (request.thread_resume_request() || request.thread_start_request())) {
      response.set_error() = v1::Error{v1::ErrorCode::Forbidden, "outside the allowed folders"};
    } else if (request.thread_resume_request()) {
      response.set_thread_info() = spec_.resumed;
    } else {
      // A thread start ends up here as well, unless the spec refuses folders.
      response.set_error() = v1::Error{v1::ErrorCode::Internal, spec_.refusal};
    }
    auto bytes = v1::encode_frame(out);
    // A shutdown whose reply could not be sent still makes the daemon leave; after any other
    // failed write it goes on to the next connection.
    if (!bytes || !write_all(fd, *bytes)) return leaving;
    if (leaving) return true;
  }
}

dovek_env::Environment daemon_env(const std::filesystem::path& home) {
  // Only these two variables are set, so nothing from the test's own environment reaches the
  // daemon.
  return dovek_env::Environment({{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}, home);
}

void stop_daemon(const DaemonPaths& paths) {
  auto pid = read_lock_pid(paths.lock);
  // Nothing is signalled when the lock cannot be read or has no holder. A FakeDaemon writes this
  // process's pid, and a SIGTERM to that would end the test itself.
  if (!pid || !*pid || **pid == static_cast<uint32_t>(::getpid())) return;
  ::kill(static_cast<pid_t>(**pid), SIGTERM);
  (void)dovek_testing::wait_until(
      [&] {
        // Only a successful read that finds no holder ends the wait; a read error counts as not
        // yet free.
        auto now = read_lock_pid(paths.lock);
        return now && !*now;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(25));
}

}  // namespace dovek_daemon_link::fake
