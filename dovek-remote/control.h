#pragma once

// The viewer's side of remote control: the relay's HostService in gRPC-Web over HTTP/1.1 — the
// user's machines, a stream to the app-server of one of them, and the one-shot exchange that asks
// another machine's daemon to update.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-remote/error.h"
#include "dovek-remote/relay.h"
#include "dovek-runtime/credentials.h"
#include "hosts-protocol/v1/hosts.pb.h"

namespace dovek_remote::control {

using relay::Status;

// The status a stream closed with `reason` is reported under.
Status closed_status(dovek_hosts_protocol::v1::CloseReason reason);

// One open stream from this viewer to one machine: send from one task, receive from another.
class RemoteStream {
 public:
  struct State;
  explicit RemoteStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::string& host_id() const;
  const std::string& stream_id() const;
  State& state() const { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

class Control {
 public:
  // The address passes the relay address check; nothing is sent yet.
  [[nodiscard]] static std::expected<Control, Error> create(
      std::string_view address, std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials);

  [[nodiscard]] dovek_async::Async<std::expected<std::vector<dovek_hosts_protocol::v1::Host>, Status>> list_hosts()
      const;
  // Attaches to the stream and waits for the relay to report it open.
  [[nodiscard]] dovek_async::Async<std::expected<RemoteStream, Status>> open(std::string host_id,
                                                                             std::string stream_id) const;
  // Asks the machine's daemon to update (`start`) or to report on its update.
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::DaemonUpdateResponse, Status>> update_host(
      std::string host_id, bool start) const;

  const std::string& origin() const { return origin_; }

  // How long update_host waits for the device's answer, then for the stream's close.
  struct UpdateDeadlines {
    std::chrono::milliseconds answer{std::chrono::seconds(15)};
    std::chrono::milliseconds close{std::chrono::seconds(5)};
  };
  void set_update_deadlines(UpdateDeadlines deadlines) { deadlines_ = deadlines; }

  struct Shared;

 private:
  Control(std::string origin, std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials);
  std::string origin_;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials_;
  UpdateDeadlines deadlines_;
};

// Sends one encoded ClientFrame; a failure leaves the next frame the same number.
[[nodiscard]] dovek_async::Async<std::expected<void, Status>> send(const RemoteStream& stream, std::string frame);
// The next encoded ServerFrame from the machine; the stream's end is a status. Frames the relay
// replays after a re-attach are dropped.
[[nodiscard]] dovek_async::Async<std::expected<std::string, Status>> receive(const RemoteStream& stream);

}  // namespace dovek_remote::control
