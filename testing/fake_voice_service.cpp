/*
 * Runs a small HTTP server on loopback that upgrades connections to WebSocket and hands each one
 * to the test's script. An acceptor thread gives every connection a thread of its own, which reads
 * the request head, picks the answer and, after a 101, runs the script on a Conn. One mutex guards
 * the answers, the script, the recorded requests, the counters and the list of open sockets, which
 * the destructor uses to wake blocked threads before joining them.
 */
#include "testing/fake_voice_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "http/websocket.h"

namespace dovek_testing {

namespace ws = dovek_http::websocket;

namespace {

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and by default
    // end the test process. On an error the rest is dropped silently.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads what is there within `limit`; false at the end or time-out.
bool read_more(int fd, std::string& into, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

std::string header_value(std::string_view head, std::string_view name) {
  size_t at = 0;
  // Starts at the first line break, which skips the request line. A header that isn't there gives
  // an empty string.
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    // The size test has to come first: it keeps the index and the comparison inside the line.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
  }
  return {};
}

}  // namespace

// Writes one unfragmented frame (0x80 is the FIN bit), unmasked as a server's must be. Up to 125
// bytes the length is one byte; 300 bytes give 126, 1, 44; above 65,535 it is 127 and eight bytes,
// highest first.
void FakeVoiceService::Conn::send_frame(uint8_t op, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | op));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(127);
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((uint64_t{payload.size()} >> s) & 0xFF));
  }
  f.append(payload);
  send_all(fd_, f);
}

void FakeVoiceService::Conn::send_text(std::string_view text) { send_frame(1, text); }
void FakeVoiceService::Conn::send_binary(std::string_view bytes) { send_frame(2, bytes); }
void FakeVoiceService::Conn::send_ping(std::string_view payload) { send_frame(9, payload); }
void FakeVoiceService::Conn::send_close() { send_frame(8, {}); }
void FakeVoiceService::Conn::send_raw(std::string_view bytes) { send_all(fd_, bytes); }
// Shuts down without closing, since the connection's thread still owns the descriptor and closes
// it later. The client sees the stream end with no close frame.
void FakeVoiceService::Conn::drop() { ::shutdown(fd_, SHUT_RDWR); }

void FakeVoiceService::Conn::shrink_receive_buffer() {
  // The kernel's smallest; setting it also keeps the buffer from growing with the traffic.
  int bytes = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

FakeVoiceService::Message FakeVoiceService::Conn::next(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string message;
  for (;;) {
    // Three outcomes: an error ends the call with an empty Message, no frame yet means more bytes
    // are needed, and a frame is taken off `in_`. Bytes after it stay there for the next call.
    auto frame = ws::read_frame(in_, 64 * 1024 * 1024);
    if (!frame) return {};
    if (*frame) {
      auto [f, used] = std::move(**frame);
      in_.erase(0, used);
      if (f.op == ws::Opcode::Pong) {
        pongs.push_back(f.payload);
        continue;
      }
      if (f.op == ws::Opcode::Close) return {Message::Kind::Close, f.payload};
      // Pings are skipped and not answered; a script that wants a pong sent has to send it itself.
      if (f.op == ws::Opcode::Ping) continue;
      message += f.payload;
      if (f.fin) return {f.op == ws::Opcode::Binary ? Message::Kind::Binary : Message::Kind::Text, message};
      continue;
    }
    // The limit covers the whole call, so pongs and fragments don't restart it. Frames already
    // buffered are returned even when no time is left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_more(fd_, in_, left)) return {};
  }
}

FakeVoiceService::FakeVoiceService() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  // The bind asked for port 0, so the kernel chose one; it is read back here for base_url.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

// Order matters: the shutdown makes accept fail so the acceptor returns, and once it is joined no
// thread or socket can be added behind the loops below.
FakeVoiceService::~FakeVoiceService() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, because each thread needs `mu_` to finish.
  for (auto& t : threads_) t.join();
}

std::string FakeVoiceService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeVoiceService::answer(Answer a) {
  std::lock_guard lock(mu_);
  answer_ = a;
}

void FakeVoiceService::answer_next(Answer a) {
  std::lock_guard lock(mu_);
  // Each queued answer serves one connection, oldest first; after that the standing answer applies
  // again.
  next_.push_back(a);
}

void FakeVoiceService::on_connection(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<std::string> FakeVoiceService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeVoiceService::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void FakeVoiceService::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns at once if no connection has been accepted yet, and gives no sign of whether the limit
  // ran out.
  idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

void FakeVoiceService::serve() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    ++connections_;
    ++running_;
    open_.push_back(fd);
    threads_.emplace_back([this, fd] {
      handle(fd);
      std::lock_guard done(mu_);
      // Taken off the list before the close and under the same lock, so the destructor can't shut
      // down a descriptor number that has been reused.
      std::erase(open_, fd);
      ::close(fd);
      --running_;
      idle_.notify_all();
    });
  }
}

void FakeVoiceService::handle(int fd) {
  std::string in;
  while (in.find("\r\n\r\n") == std::string::npos)
    if (!read_more(fd, in, std::chrono::seconds(10))) return;
  const size_t head_end = in.find("\r\n\r\n") + 4;
  const std::string head = in.substr(0, head_end);
  Answer a;
  Script script;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head);
    a = answer_;
    if (!next_.empty()) {
      a = next_.front();
      next_.erase(next_.begin());
    }
    // Copied so that the script runs without the lock and may call the service's own methods.
    script = script_;
  }
  // Leaves the request unanswered with the connection open until the client closes or stays silent
  // for 30 seconds.
  if (a.never) {
    std::string ignored;
    while (read_more(fd, ignored, std::chrono::seconds(30))) {
    }
    return;
  }
  if (a.status != 101) {
    send_all(fd, "HTTP/1.1 " + std::to_string(a.status) + " No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string accept = ws::accept_for(header_value(head, "Sec-WebSocket-Key"));
  // Well formed but made from another key, so a client that checks the value must refuse the
  // handshake.
  if (a.wrong_accept) accept = ws::accept_for("something else");
  send_all(fd,
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
               accept + "\r\n\r\n");
  Conn conn(fd);
  // With no script set, the connection closes right after the handshake.
  if (script) script(conn);
}

}  // namespace dovek_testing
