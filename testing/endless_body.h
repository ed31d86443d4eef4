#pragma once

// A raw HTTP/1.1 peer on 127.0.0.1 that answers every connection with one status and a chunked
// body that does not end: it writes the same piece again and again until the client hangs up.
// For tests that show an answer's body to be read only up to a bound. A client that reads
// without one stops only at `give_up_after` bytes, when the peer ends the body so that the test
// fails on what it got instead of hanging.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "testing/loopback_listener.h"

namespace dovek_testing {

class EndlessBody {
 public:
  EndlessBody(unsigned status, std::string content_type, std::string piece, size_t give_up_after = size_t{256} << 20)
      : status_(status),
        content_type_(std::move(content_type)),
        piece_(std::move(piece)),
        give_up_after_(give_up_after),
        thread_([this] { serve(); }) {}
  ~EndlessBody() {
    stop_ = true;
    thread_.join();
  }
  EndlessBody(const EndlessBody&) = delete;
  EndlessBody& operator=(const EndlessBody&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  // The connections answered so far.
  size_t answered() const { return answered_; }

 private:
  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void answer(int fd) {
    // The request's head, then the answer; a small request body is left unread.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string start = "HTTP/1.1 " + std::to_string(status_) + " Error\r\nContent-Type: " + content_type_ +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece_.size());
    const std::string chunk = size + piece_ + "\r\n";
    if (!send_all(fd, start)) return;
    for (size_t sent = 0; sent < give_up_after_ && !stop_; sent += piece_.size())
      if (!send_all(fd, chunk)) return;
    (void)send_all(fd, "0\r\n\r\n");
  }

  void serve() {
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      answer(fd);
      ++answered_;
      ::close(fd);
    }
  }

  LoopbackListener listener_;
  unsigned status_;
  std::string content_type_;
  std::string piece_;
  size_t give_up_after_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
  std::thread thread_;
};

}  // namespace dovek_testing
