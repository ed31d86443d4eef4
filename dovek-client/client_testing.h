#pragma once

// A fake Dovek server for the client's tests: the serving end of an in-process transport, driven
// step by step from the test's thread.

#include <chrono>
#include <optional>
#include <string>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-client/client.h"
#include "dovek-client/transport.h"
#include "dovek-protocol/v1/codec.h"

namespace dovek_client::client_testing {

// The body of `frame` as the server would send it.
inline std::string body_of(const dovek_protocol::v1::ServerFrame& frame) {
  return dovek_protocol::v1::encode_frame(frame)->substr(4);
}

// Runs `op` on the runtime and blocks the test's thread for its result.
template <class T>
T wait_for(dovek_async::Runtime& rt, dovek_async::Async<T> op) {
  return dovek_async::spawn(rt.executor(), std::move(op)).wait();
}

class FakeServer {
 public:
  FakeServer(dovek_async::Runtime& rt, transport::FramePeer peer) : rt_(rt), peer_(std::move(peer)) {}

  // The next frame the client queued; none once the client's side ended.
  std::optional<dovek_protocol::v1::ClientFrame> take() { return wait_for(rt_, peer_.outgoing.next()); }
  // A frame queued already, without waiting (after `settle`).
  std::optional<dovek_protocol::v1::ClientFrame> take_ready() {
    dovek_protocol::v1::ClientFrame f;
    if (!peer_.outgoing.try_next(f)) return std::nullopt;
    return f;
  }
  bool send(transport::Incoming item) { return wait_for(rt_, peer_.incoming.send(std::move(item))); }
  bool send(const dovek_protocol::v1::ServerFrame& frame) { return send(transport::Incoming(body_of(frame))); }
  // Answers request `id` with Accepted { accepted }.
  bool accept(uint64_t id, bool accepted = true) {
    dovek_protocol::v1::ServerFrame f;
    auto& r = f.set_response();
    r.id = id;
    r.set_accepted().accepted = accepted;
    return send(f);
  }
  // The server lets go of its sending side: the client's incoming ends.
  void hang_up() { peer_.incoming.reset(); }
  transport::FramePeer& peer() { return peer_; }

 private:
  dovek_async::Runtime& rt_;
  transport::FramePeer peer_;
};

// Gives queued work on other threads a moment; only ever used before checking that something
// did NOT happen.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

}  // namespace dovek_client::client_testing
