#pragma once

// Frames between a front end and a Dovek server over a connected Unix-domain stream socket. Two
// tasks do all the socket work, a frame writer and a frame reader; the front end sees two
// bounded queues: client frames out, and received bodies (undecoded) or the error that ended the
// connection in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-client/error.h"
#include "dovek-client/queue.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "fs/file.h"

namespace dovek_client::transport {

inline constexpr size_t QUEUE_CAPACITY = 64;

// Received frame bodies, in order, exactly as each came after its length prefix: all the whole
// frames of one socket read travel as one item, so that a burst of small frames costs one trip
// through the queue rather than one each.
class Bodies {
 public:
  Bodies() = default;
  // One body alone, as an in-process peer sends them.
  Bodies(const std::string& body);  // NOLINT(google-explicit-constructor): a body is a batch of one
  // Frames back to back, each a four-byte big-endian length and that many bytes; the caller has
  // checked that every one is whole.
  static Bodies framed(std::string frames);

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;
    iterator() = default;
    explicit iterator(const char* at) : at_(at) {}
    std::string_view operator*() const { return {at_ + kPrefix, length()}; }
    iterator& operator++() {
      at_ += kPrefix + length();
      return *this;
    }
    iterator operator++(int) {
      auto was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator&) const = default;

   private:
    size_t length() const;
    const char* at_ = nullptr;
  };
  iterator begin() const { return iterator(frames_.data()); }
  iterator end() const { return iterator(frames_.data() + frames_.size()); }
  bool empty() const { return frames_.empty(); }

  static constexpr size_t kPrefix = 4;

 private:
  std::string frames_;
};

// Bodies received, or the error that ended the task that sent them (its last item).
using Incoming = std::expected<Bodies, ClientError>;

using OutgoingSender = queue::Sender<dovek_protocol::v1::ClientFrame>;
using OutgoingReceiver = queue::Receiver<dovek_protocol::v1::ClientFrame>;
using IncomingSender = queue::Sender<Incoming>;
using IncomingReceiver = queue::Receiver<Incoming>;

// The serving end: whoever holds it answers the frames, the socket tasks or an in-process server.
struct FramePeer {
  OutgoingReceiver outgoing;
  IncomingSender incoming;
};

// The client end of a transport.
struct Frames {
  OutgoingSender outgoing;
  IncomingReceiver incoming;

  struct Pair;
  // Both queues, each of QUEUE_CAPACITY.
  static Pair pair(dovek_async::Executor ex);
};

struct Frames::Pair {
  Frames frames;
  FramePeer peer;
};

// When a front end that draws in frames wants the next notifications read, asked with the time
// now: after a read that ended with a notification, the reader reads again only then, so that
// what streams in for one frame comes in one read. A time not ahead, or no pace at all: at once.
using ReadPace = std::function<std::chrono::steady_clock::time_point(std::chrono::steady_clock::time_point)>;

// The reading half of a socket transport, for a reader that reads on its own task what the
// socket holds rather than taking it from a queue.
class SocketReader {
 public:
  SocketReader(dovek_async::Executor ex, dovek_fs::file::Fd socket, ReadPace pace = {});
  SocketReader(SocketReader&&) noexcept;
  SocketReader& operator=(SocketReader&&) noexcept;
  ~SocketReader();
  // The whole frames of the next read, waiting while the socket holds none, or the error that
  // ends the connection (after which there is nothing more to read). With `also`, a wait for
  // bytes ends as well when `also` has an item, which is then the result, or has ended (Closed).
  [[nodiscard]] dovek_async::Async<Incoming> next(const IncomingReceiver* also = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A socket transport whose reading is left to its client: `frames.incoming` carries only the
// writer's failure.
struct Socket {
  Frames frames;
  SocketReader reader;
};

// Starts the frame writer on `socket`, a connected Unix-domain stream socket, and returns at
// once with the reader, paced by `pace`, left unstarted. Performs no I/O itself and reports no
// error: a socket that cannot be set up gives its failure as the reader's first item.
Socket unix_socket(dovek_async::Executor ex, dovek_fs::file::Fd socket, ReadPace pace = {});

// Starts the frame writer and the frame reader on `socket`, a connected Unix-domain stream
// socket, and returns at once. Performs no I/O itself and reports no error: every failure comes
// as the item that ends `incoming`.
Frames unix(dovek_async::Executor ex, dovek_fs::file::Fd socket);

}  // namespace dovek_client::transport
