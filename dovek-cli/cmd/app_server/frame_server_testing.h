/*
 * Writes encoded v1 requests to a server and reads its frames until the wanted one arrives. Frames
 * passed over on the way collect in `notes`, and a later search for a notification goes through
 * that list before it reads more. The daemon class owns one process and hands out connections that
 * use the same request path, then stops the process when it is destroyed. Both classes hold the
 * temporary home by reference, so it must outlive them.
 */
#pragma once

// Clients of real `velmora app-server` processes for tests, over the frame client of testing/: a
// stdio server the client starts, or a connection to a daemon on its Unix socket.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dovek-protocol/v1/codec.h"
#include "fs/unix_socket.h"
#include "testing/frame_client.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::app_server::testing {

inline std::vector<std::string> child_env(const std::filesystem::path& home) {
  return {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "VELMORA_LOG=dovek_app_server=debug"};
}

class FrameServer {
 public:
  explicit FrameServer(const dovek_testing::TempHome& home)
      : home_(home),
        client_(
            dovek_testing::FrameClient::spawn({VELMORA_BINARY, "--trust-workspace", "app-server", "--listen", "stdio"},
                                              child_env(home.home()), home.home() / "server.err")) {}
  FrameServer(const dovek_testing::TempHome& home, dovek_testing::FrameClient client)
      : home_(home), client_(std::move(client)) {}
  // The destructor below suppresses the implicit move constructor, so it is asked for here. The
  // reference member rules out assignment.
  FrameServer(FrameServer&&) = default;
  ~FrameServer() {
    client_.close_output();
    (void)client_.wait_exit(std::chrono::seconds(5));
  }

  bool send(const dovek_protocol::v1::Request& request) {
    dovek_protocol::v1::ClientFrame frame;
    frame.set_request() = request;
    auto encoded = dovek_protocol::v1::encode_frame(frame);
    return encoded && client_.write_raw(*encoded);
  }
  // The response of `id`; notifications before it are kept in `notes`.
  std::optional<dovek_protocol::v1::Response> response(uint64_t id) {
    // `notes` is not searched here, so wait for replies in the order they arrive. With 2 and 3 in
    // flight, response(3) puts an earlier reply 2 into `notes`, and response(2) would then read on
    // past it.
    while (auto body = client_.read_frame()) {
      auto frame = dovek_protocol::v1::decode_server_frame(*body);
      // An undecodable frame gives the same empty result as the end of the stream.
      if (!frame) return std::nullopt;
      if (frame->response() && frame->response()->id == id) return *frame->response();
      notes.push_back(std::move(*frame));
    }
    return std::nullopt;
  }
  std::optional<dovek_protocol::v1::Response> call(dovek_protocol::v1::Request request) {
    if (!send(request)) return std::nullopt;
    return response(request.id);
  }
  // The next notification for which `wanted` holds, reading on while none has come; the ones
  // passed over are kept in `notes`.
  template <class P>
  std::optional<dovek_protocol::v1::Notification> notification(P wanted) {
    for (auto it = notes.begin(); it != notes.end(); ++it) {
      if (it->notification() && wanted(*it->notification())) {
        // Copied out before the erase destroys the element; erasing it means a kept notification
        // is handed out once.
        auto n = *it->notification();
        notes.erase(it);
        return n;
      }
    }
    while (auto body = client_.read_frame()) {
      auto frame = dovek_protocol::v1::decode_server_frame(*body);
      if (!frame) return std::nullopt;
      if (frame->notification() && wanted(*frame->notification())) return *frame->notification();
      notes.push_back(std::move(*frame));
    }
    return std::nullopt;
  }
  // Takes id 1 unless told otherwise, so later requests on this connection need other ids to be
  // matched.
  std::optional<dovek_protocol::v1::Response> initialize(uint64_t id = 1) {
    dovek_protocol::v1::Request r;
    r.id = id;
    auto& init = r.set_initialize_request();
    init.client = dovek_protocol::v1::ClientInfo{.name = "velmora-tui", .version = "1"};
    init.interactive = true;
    return call(std::move(r));
  }
  std::string log() const { return dovek_testing::read_file(home_.home() / "server.err"); }

  std::vector<dovek_protocol::v1::ServerFrame> notes;

 private:
  const dovek_testing::TempHome& home_;
  dovek_testing::FrameClient client_;
};

class FrameDaemon {
 public:
  explicit FrameDaemon(const dovek_testing::TempHome& home)
      : home_(home),
        socket_(home.state_root() / "app-server" / "control.sock"),
        process_(dovek_testing::FrameClient::spawn({VELMORA_BINARY, "app-server", "--listen", "unix"},
                                                   child_env(home.home()), home.home() / "daemon.err")) {
    bool listening = false;
    (void)dovek_testing::wait_until(
        [&] {
          // The wait also ends when the process exits, so a daemon that fails at startup does not
          // use up the 30 seconds; `listening` tells the two endings apart.
          listening = dovek_fs::unix_socket::connect(socket_).has_value();
          return listening || process_.wait_exit(std::chrono::milliseconds(0));
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
    if (listening) return;
    // A fatal ASSERT cannot be used in a constructor, so the failure is recorded and the object is
    // still built.
    ADD_FAILURE() << "the daemon did not listen: " << dovek_testing::read_file(home.home() / "daemon.err");
  }
  ~FrameDaemon() {
    // The zero wait asks whether the daemon has already exited, which keeps SIGTERM from a pid
    // that may have been reused.
    if (!process_.wait_exit(std::chrono::milliseconds(0))) ::kill(process_.pid(), SIGTERM);
    (void)process_.wait_exit();
  }
  FrameServer connect() {
    auto c = dovek_testing::FrameClient::connect_unix(socket_);
    EXPECT_TRUE(c.has_value());
    return FrameServer(home_, std::move(*c));
  }
  std::string log() const { return dovek_testing::read_file(home_.home() / "daemon.err"); }

 private:
  const dovek_testing::TempHome& home_;
  std::filesystem::path socket_;
  dovek_testing::FrameClient process_;
};

}  // namespace velmora::cmd::app_server::testing
