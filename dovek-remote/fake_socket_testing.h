#pragma once

// A stand-in for the daemon's remote-control socket: answers each connection's request line
// with the next scripted reply line (the last one repeats), and keeps the requests it read.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/unix_socket.h"

namespace dovek_remote::relay_testing {

class FakeRemoteSocket {
 public:
  FakeRemoteSocket(std::filesystem::path path, std::vector<std::string> replies)
      : path_(std::move(path)), replies_(std::move(replies)) {
    std::filesystem::create_directories(path_.parent_path());
    auto fd = dovek_fs::unix_socket::listen(path_, 0600);
    if (fd) listener_ = *fd;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRemoteSocket() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  bool listening() const { return listener_ >= 0; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    size_t next = 0;
    while (!stop_ && listener_ >= 0) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      std::string line;
      char ch;
      while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(line);
      }
      const std::string& reply = replies_[std::min(next, replies_.size() - 1)];
      ++next;
      std::string out = reply + "\n";
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  std::filesystem::path path_;
  std::vector<std::string> replies_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace dovek_remote::relay_testing
