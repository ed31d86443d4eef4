#pragma once

// Progress text of one running tool call: a channel of at most 64 held chunks of at most 1,024
// bytes. Sending never waits; a receiver that falls behind loses the oldest chunks silently.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/fwd.h"
#include "async/readiness.h"

namespace dovek_execution_contracts::progress {

inline constexpr size_t kChunkCapacity = 64;
inline constexpr size_t kMaxChunkBytes = 1024;

struct Channel;
struct SenderGuard;
class ToolChunkRx;

// A shared handle to the sending side; the channel closes when the last copy goes.
class ToolChunkTx {
 public:
  // A new channel with one sender and one receiver.
  static std::pair<ToolChunkTx, ToolChunkRx> channel();

  // Bounds the chunk and publishes it; false (chunk dropped) when no receiver is left.
  bool send(std::string chunk) const;

 private:
  explicit ToolChunkTx(std::shared_ptr<SenderGuard> g) : guard_(std::move(g)) {}
  std::shared_ptr<SenderGuard> guard_;
};

class ToolChunkRx {
 public:
  ToolChunkRx(ToolChunkRx&&) noexcept = default;
  ToolChunkRx& operator=(ToolChunkRx&&) noexcept;
  ~ToolChunkRx();

  // The next unread chunk, or nothing when none is pending. Never waits.
  std::optional<std::string> try_recv();
  // Waits for the next chunk; nothing once the channel is closed and drained.
  dovek_async::Async<std::optional<std::string>> recv();
  // A chunk is pending or the channel is closed, as a source of a wait on several
  // (dovek_async::first_ready); `try_recv` then takes the chunk.
  dovek_async::Readiness readiness() const;

 private:
  friend class ToolChunkTx;
  explicit ToolChunkRx(std::shared_ptr<Channel> c) : ch_(std::move(c)) {}
  std::shared_ptr<Channel> ch_;
};

// The chunk as send() publishes it: unchanged up to 1,024 bytes, else cut at the last character
// boundary at or below byte 1,021 and followed by "…".
std::string bound_chunk(std::string chunk);

}  // namespace dovek_execution_contracts::progress
