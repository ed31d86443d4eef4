#pragma once

// Remote control as the chat shows it: a line about it with its state, and turning it on or off
// in the saved settings and on the Dovek daemon's remote-control socket.

#include <cstdint>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "config/paths.h"
#include "daemon-link/start.h"

namespace dovek_daemon_link::remote_control {
struct RemoteState;
}

namespace dovek_chat::app::remote::remote_service {

// Remote control as the chat sees it: a line of text about it and its state.
struct RemoteStatus {
  enum class State : uint8_t { Off, On, Unknown };
  std::string text;
  State state = State::Unknown;
};
// How turning remote control on or off ended, with the sentence to show.
struct RemoteChange {
  enum class Kind : uint8_t { NeedsSignIn, Done, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

// On while the relay connects or is connected; Unknown for whatever needs a look.
RemoteStatus::State state_of(const dovek_daemon_link::remote_control::RemoteState& state);

class RemoteControl {
 public:
  // `paths`: the state root whose settings and daemon remote control is about; `daemon`: how a
  // daemon starts when turning it on needs one; `blocking`: where the socket's requests run.
  RemoteControl(dovek_config::paths::Paths paths, dovek_daemon_link::Launch daemon, dovek_async::Executor blocking);
  RemoteControl(const RemoteControl&) = delete;
  RemoteControl& operator=(const RemoteControl&) = delete;
  ~RemoteControl();

  [[nodiscard]] dovek_async::Async<RemoteStatus> status() const;
  // The change runs on by itself when the caller stops waiting; a change that ends abnormally is
  // "Remote control could not change: " and why.
  [[nodiscard]] dovek_async::Async<RemoteChange> change(bool on) const;

 private:
  dovek_config::paths::Paths paths_;
  dovek_daemon_link::Launch daemon_;
  std::unique_ptr<dovek_async::Executor> blocking_;
};

}  // namespace dovek_chat::app::remote::remote_service
