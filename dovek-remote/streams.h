#pragma once

// The relay streams of one serve loop: each numbered in both directions, every outgoing frame
// kept until the relay acknowledges it, incoming frames handed to the local end strictly in
// order. A stream that falls out of order, or that the relay stops acknowledging, is ended.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "async/channel.h"
#include "dovek-remote/error.h"

namespace dovek_remote::streams {

inline constexpr uint64_t MAX_UNACKED_BYTES = 4 * 1024 * 1024;
inline constexpr size_t STREAM_INPUT_CAPACITY = 64;

using Frame = std::shared_ptr<const std::string>;

// What a stream's local end tells the serve loop.
struct StreamEvent {
  struct Frame {
    std::string stream_id;
    std::string frame;
  };
  struct End {
    std::string stream_id;
  };
  std::variant<Frame, End> value;
};

using Input = std::shared_ptr<dovek_async::Queue<std::string>>;
using Events = std::shared_ptr<dovek_async::Queue<StreamEvent>>;

// Starts the local end of a new stream: it takes the stream's incoming frames from `input` and
// reports through `events`.
class Launcher {
 public:
  virtual ~Launcher() = default;
  [[nodiscard]] virtual std::expected<void, Error> launch(const std::string& stream_id, Input input, Events events) = 0;
  // Ends the local ends this launcher started and waits for them; called by the serve loop once
  // its table and its events queue are gone, so nothing they could still say has a reader.
  [[nodiscard]] virtual dovek_async::Async<void> join_streams();
};

struct Stream {
  std::deque<std::pair<uint64_t, Frame>> unacked;
  Input input;
  uint64_t received = 0;
  uint64_t sent = 0;
  uint64_t unacked_bytes = 0;
};

struct Resend {
  std::string stream_id;
  uint64_t seq;
  Frame frame;
};

// Owned by the serve loop, its only user: no lock.
class Streams {
 public:
  Streams(std::shared_ptr<Launcher> launcher, Events events)
      : launcher_(std::move(launcher)), events_(std::move(events)) {}
  ~Streams() { close_all(); }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  [[nodiscard]] std::expected<void, Error> open(const std::string& stream_id);
  // The outgoing frame's number; none when the stream is gone (or was just ended for holding
  // too much unacknowledged).
  std::optional<uint64_t> push(const std::string& stream_id, std::string frame);
  void acknowledge(const std::string& stream_id, uint64_t seq);
  // The stream's received number after the frame; none is a refusal: the stream is unknown or
  // has just been ended.
  std::optional<uint64_t> deliver(const std::string& stream_id, uint64_t seq, std::string_view frame);
  bool close(const std::string& stream_id);
  // An event that came while the relay was not connected.
  void buffer(StreamEvent event);
  std::vector<std::pair<std::string, uint64_t>> received() const;
  struct Ready {
    std::vector<Resend> resend;
    std::vector<std::string> unknown;
  };
  // The relay's cursors after a reconnect: streams it does not list go, what it lacks is resent.
  Ready ready(const std::vector<std::pair<std::string, uint64_t>>& cursors);
  std::vector<std::string> close_all();

  const Stream* find(const std::string& stream_id) const;

 private:
  std::shared_ptr<Launcher> launcher_;
  Events events_;
  std::unordered_map<std::string, Stream> streams_;
};

}  // namespace dovek_remote::streams
