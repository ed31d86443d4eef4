/*
 * Reads and writes length-prefixed frames over a file descriptor. The read side gathers the
 * prefix, checks the length, then gathers the body, looping over short reads.
 */
#include "velmora-program/frame.h"

#include <sys/types.h>

#include "fs/file.h"

namespace velmora_program {

namespace {

// Reads until `n` bytes arrived or the input ended; returns the count read, or -1 on an error.
ssize_t read_full(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = dovek_fs::file::read_some(fd, buf + got, n - got);
    if (!r) return -1;
    if (*r == 0) break;
    got += *r;
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

std::expected<std::optional<std::string>, FrameReadError> read_request_frame(int fd, size_t limit) {
  unsigned char prefix[4];
  ssize_t got = read_full(fd, reinterpret_cast<char*>(prefix), sizeof prefix);
  // Zero bytes is a clean end of input; one to three bytes is a cut-off prefix and counts as an Io
  // error.
  if (got == 0) return std::nullopt;
  if (got != 4) return std::unexpected(FrameReadError::Io);
  // Most significant byte first: the bytes 0, 0, 1, 2 give 258.
  uint32_t len = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | prefix[3];
  if (len == 0) return std::unexpected(FrameReadError::Empty);
  if (len > limit) return std::unexpected(FrameReadError::TooLarge);
  std::string body(len, '\0');
  if (read_full(fd, body.data(), len) != static_cast<ssize_t>(len)) return std::unexpected(FrameReadError::Io);
  return body;
}

std::string frame(std::string_view body) {
  // The prefix holds 32 bits, so a body must be shorter than 4 GiB; callers bound it beforehand.
  auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(body);
  return out;
}

}  // namespace velmora_program
