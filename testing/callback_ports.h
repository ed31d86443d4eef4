#pragma once

// The sign-in callback listens on fixed ports, so the tests that open it, in whichever test
// process, take turns: each holds this lock for as long as it may listen.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "fs/lock.h"

namespace dovek_testing {

class CallbackPortsLock {
 public:
  CallbackPortsLock() {
    auto held = dovek_fs::lock::lock_exclusive_private(std::filesystem::temp_directory_path() /
                                                       "velmora-test-callback-ports.lock");
    if (held) fd_.emplace(std::move(*held));
  }

 private:
  std::optional<dovek_fs::file::Fd> fd_;
};

// Whether nothing listens on the callback ports of 127.0.0.1 any more: a chat ended by its
// terminal lets them go a moment after its pane has gone.
inline bool callback_ports_free() {
  for (uint16_t port : {uint16_t{48576}, uint16_t{48577}}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    if (listening) return false;
  }
  return true;
}

}  // namespace dovek_testing
