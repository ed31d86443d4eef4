#pragma once

// Frames between a front end and a Dovek server over a connected Unix-domain stream socket. Two
// tasks do all the socket work, a frame writer and a frame reader; the front end sees two
// bounded queues: client frames out, and received bodies (undecoded) or the error that ended the
// connection in.

#include <cstddef>
#include <expected>
#include <string>

#include "async/fwd.h"
#include "dovek-client/error.h"
#include "dovek-client/queue.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "fs/file.h"

namespace dovek_client::transport {

inline constexpr size_t QUEUE_CAPACITY = 64;

// One received frame body, exactly as it came after its length prefix, or the error that ended
// the task that sent it (its last item).
using Incoming = std::expected<std::string, ClientError>;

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

// Starts the frame writer and the frame reader on `socket`, a connected Unix-domain stream
// socket, and returns at once. Performs no I/O itself and reports no error: every failure comes
// as the item that ends `incoming`.
Frames unix(dovek_async::Executor ex, dovek_fs::file::Fd socket);

}  // namespace dovek_client::transport
