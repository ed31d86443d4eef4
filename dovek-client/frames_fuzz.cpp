// libFuzzer target for the daemon's frames as a front end reads them: the bytes arrive through a
// pipe in pieces, whole frames come out of the read buffer, and each body decodes as a server
// frame. Any input must read or fail cleanly; how it is cut into reads must not change which
// bodies come out, whether a bad prefix ends the reading, or whether it ends between frames; and
// what decodes must write and read back to the same bytes.
//
// The first input byte picks the size of the reads; the rest is what the daemon sends.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-client/read_buffer.h"
#include "dovek-protocol/v1/codec.h"

namespace dovek_client::transport {

namespace {

struct Outcome {
  std::vector<std::string> bodies;
  bool bad = false;
  bool between_frames = true;
  bool operator==(const Outcome&) const = default;
};

// Each piece is written to the pipe and read out again before the next, so that the reads see
// the cuts (a read takes at most its room: a large piece may take more than one).
Outcome read_all(std::string_view in, size_t piece) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ReadBuffer buffer;
  Outcome out;
  while (!in.empty() && !out.bad) {
    const std::string_view part = in.substr(0, std::min(piece, in.size()));
    in.remove_prefix(part.size());
    if (::write(fds[1], part.data(), part.size()) != static_cast<ssize_t>(part.size())) std::abort();
    for (size_t left = part.size(); left > 0;) {
      auto got = buffer.read(fds[0]);
      if (!got || *got == 0 || *got > left) std::abort();
      left -= *got;
      auto taken = buffer.take();
      if (taken.bodies) {
        for (std::string_view body : *taken.bodies) out.bodies.emplace_back(body);
        if (out.bodies.back() != buffer.last_body()) std::abort();
      }
      if (taken.bad) {
        out.bad = true;
        // What the pipe still holds of the piece is never read.
        std::string rest(left, '\0');
        if (::read(fds[0], rest.data(), left) != static_cast<ssize_t>(left)) std::abort();
        break;
      }
    }
  }
  out.between_frames = buffer.empty();
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

void check_round_trip(std::string_view body) {
  namespace pb = dovek_formats::protobuf;
  auto frame = dovek_protocol::v1::decode_server_frame(body);
  if (!frame) return;
  const std::string once = pb::encode(*frame);
  if (pb::encoded_size(*frame) != once.size()) std::abort();
  auto again = dovek_protocol::v1::decode_server_frame(once);
  if (!again || pb::encode(*again) != once) std::abort();
  // Framed again, it holds the one body.
  auto framed = dovek_protocol::v1::encode_frame(*frame);
  if (!framed) return;
  const Bodies bodies = Bodies::framed(std::move(*framed));
  auto it = bodies.begin();
  if (it == bodies.end() || *it != once || ++it != bodies.end()) std::abort();
}

}  // namespace

}  // namespace dovek_client::transport

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace transport = dovek_client::transport;
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0] % 13) + 1;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const transport::Outcome whole = transport::read_all(in, 65536);
  if (whole != transport::read_all(in, piece)) std::abort();
  for (const auto& body : whole.bodies) transport::check_round_trip(body);
  return 0;
}
