#include "dovek-remote/local.h"

#include <algorithm>

#include "fs/file.h"
#include "fs/unix_socket.h"
#include "text/utf8.h"

namespace dovek_remote::local {

namespace {

// Far above any status line; a peer that keeps sending is cut off.
constexpr uint64_t kMaxReplyBytes = 1 << 16;

AskError other(std::string message) { return AskError{AskError::Kind::Other, std::move(message)}; }

// The reply up to the daemon's end. Each read waits at most the receive timeout: its would-block
// error ends the ask (read_at_most would wait it out).
[[nodiscard]] std::expected<std::string, dovek_fs::io::IoError> read_to_end(int fd) {
  std::string bytes;
  char buf[4096];
  while (bytes.size() < kMaxReplyBytes) {
    auto n = dovek_fs::file::read_some(fd, buf, std::min<size_t>(sizeof buf, kMaxReplyBytes - bytes.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  return bytes;
}

}  // namespace

std::expected<status::Reply, AskError> ask(const std::filesystem::path& socket, Request request,
                                           std::chrono::milliseconds timeout) {
  auto fd = dovek_fs::unix_socket::connect(socket);
  if (!fd) {
    const auto kind = fd.error().kind();
    if (kind == dovek_fs::io::ErrorKind::InvalidInput) return std::unexpected(other(fd.error().message()));
    return std::unexpected(AskError{AskError::Kind::Unreachable, fd.error().message()});
  }
  if (auto set = dovek_fs::unix_socket::set_timeouts(fd->get(), timeout); !set) {
    return std::unexpected(other(set.error().message()));
  }
  const std::string line = request == Request::Status ? "\"status\"\n" : "\"apply\"\n";
  if (auto sent = dovek_fs::file::write_all(fd->get(), line); !sent) {
    return std::unexpected(other(sent.error().message()));
  }
  auto text = read_to_end(fd->get());
  if (!text) return std::unexpected(other(text.error().message()));
  if (!dovek_text::is_valid_utf8(*text)) return std::unexpected(other("stream did not contain valid UTF-8"));
  auto reply = status::read_reply(*text);
  if (!reply) return std::unexpected(other(reply.error()));
  return std::move(*reply);
}

}  // namespace dovek_remote::local
