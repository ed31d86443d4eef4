#pragma once

// One loaded session's fan-out to the client attached to it: at most one client watches a
// session at a time, and attaching from another connection detaches the previous one and tells
// it who holds the session now. A client that attaches during a turn is first shown the thread
// and the turn so far (the turn log). Also kept here: the session's activity for the live-session
// listing, the viewer token that lets the last attached client come back, and a revision that
// changes with every change of the attached client, on which the prompters wait.
//
// The state belongs to the session's loop: whatever changes it (attaching, sending, removing)
// runs there, one thing at a time, so it takes no lock, and callers elsewhere hop onto the loop
// first. What other loops ask (the attachment, the token, the activity, the revision) they read
// from what the loop publishes at every change, without waiting.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "async/loop.h"
#include "dovek-app-server/transport.h"

namespace dovek_protocol::v1 {
struct ServerFrame;
struct ThreadStarted;
}  // namespace dovek_protocol::v1

namespace dovek_app_server::subscribers {

// Who a connection is to the sessions it attaches to: equal for every call made for one
// connection, distinct between connections open at the same time.
using ClientId = uint64_t;

// A client as its connection's initialize terms describe it.
struct Watcher {
  std::string name;  // how the client is named to a client it replaces
  bool answers_user_input = false;
  bool local_interactive = false;  // the machine's own interactive client
  bool native = false;             // shows the approvals of external native agents itself
};

struct Activity {
  std::string title;
  std::string preview;               // at most 1,024 characters of the latest reply
  int64_t last_event_at = 0;         // seconds since the Unix epoch
  int64_t last_turn_started_at = 0;  // milliseconds since the Unix epoch
  friend bool operator==(const Activity&, const Activity&) = default;
};

inline constexpr size_t kPreviewChars = 1'024;

// A handle: copies share the session's state. The sending operations report only whether the
// attached client took the frame; a client whose connection refuses a frame is detached then
// (the connection itself ends through its failure signal).
class Subscribers {
 public:
  // Owned by the calling thread's loop, if it runs one.
  Subscribers();
  // Owned by `loop`; without one by whoever calls (a test's own thread, one thing at a time).
  explicit Subscribers(std::optional<dovek_async::Loop> loop);
  virtual ~Subscribers();
  Subscribers(const Subscribers&);
  Subscribers& operator=(const Subscribers&);

  // On the owning loop only, from here to `remove`.

  // Attaches `client`: draws a new viewer token and writes it into `started`, queues `started`
  // and the running turn so far as one replay, then replaces the previous client (which gets
  // ThreadDetached naming `watcher`, unless it is the same client). When the replay cannot be
  // queued nothing changes: the previous client stays and so does the token.
  void add(ClientId client, transport::Outbound outbound, Watcher watcher,
           dovek_protocol::v1::ThreadStarted& started) const;
  // Records a notification in the activity and the turn log, then delivers the frame.
  bool send(const dovek_protocol::v1::ServerFrame& frame) const;
  // Delivers to the attached client only if it is `client`. Turn notifications are refused:
  // they pass through `send`, which logs them.
  bool send_to(ClientId client, const dovek_protocol::v1::ServerFrame& frame) const;
  // Delivers only to a local interactive client; refuses turn notifications like send_to.
  bool send_to_local_interactive(const dovek_protocol::v1::ServerFrame& frame) const;
  // True with nobody attached (nothing sent) or a native client attached (sent, whatever the
  // outcome); false with another client attached.
  bool announce_native(const dovek_protocol::v1::ServerFrame& frame) const;

  void remove(ClientId client) const;

  // From anywhere.
  bool contains(ClientId client) const;
  bool is_empty() const;
  bool is_local_interactive(ClientId client) const;
  bool is_native_interactive(ClientId client) const;
  bool has_local_interactive_viewer() const;
  bool answers_user_input() const;

  std::optional<std::string> viewer_token() const;
  // Whether `viewer_token` is the token of the latest attachment, byte for byte. Virtual so that
  // the resume checks can be tried against a stand-in.
  virtual bool can_reconnect(std::string_view viewer_token) const;
  // Some client has attached since the session was loaded.
  bool has_been_watched() const;
  Activity activity() const;

  // The subscriber revision: grows by one with every change of the attached client.
  uint64_t revision() const;
  // At once with nobody attached at the call; otherwise at the next change of the attached client (also a
  // replacement) or when the session's subscribers go.
  [[nodiscard]] dovek_async::Async<void> wait_detached() const;
  // At once with no local interactive client attached; otherwise as wait_detached.
  [[nodiscard]] dovek_async::Async<void> wait_local_change() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dovek_app_server::subscribers
