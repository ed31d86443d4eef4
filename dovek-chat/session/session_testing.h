#pragma once

// A server session over an in-process fake daemon, for the tests of the state, the route and the
// requests: the test plays the daemon frame by frame and reads what the session tells the
// interface. The session's tasks run on one loop, as the chat's do; while one runs, the test
// touches the session on that loop too (on_loop).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/loop.h"
#include "async/runtime.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/session/session.h"
#include "dovek-client/client_testing.h"

namespace dovek_chat::session::session_testing {

namespace v1 = dovek_protocol::v1;

inline v1::ThreadInfo info(std::string thread = "t1", std::string session = "s1") {
  v1::ThreadInfo i;
  i.thread_id = std::move(thread);
  i.session_id = std::move(session);
  i.cwd = "/work";
  return i;
}

struct Harness {
  dovek_async::Runtime rt{1, 2};
  std::optional<dovek_client::SessionClient> client;
  dovek_client::Notifications notifications;
  std::optional<dovek_client::client_testing::FakeServer> server;
  std::optional<app::event::AppEventReceiver> rx;
  std::shared_ptr<ServerSession> session;

  explicit Harness(bool desktop = false, bool ready = true) {
    auto [frames, peer] = dovek_client::transport::Frames::pair(rt.executor());
    auto started = dovek_client::SessionClient::create(rt.executor(), std::move(frames));
    client.emplace(std::move(started.client));
    notifications = std::move(started.notifications);
    server.emplace(rt, std::move(peer));
    auto [tx, receiver] = app::event::channel();
    rx.emplace(std::move(receiver));
    session = std::make_shared<ServerSession>(ServerSession::Options{tx, desktop, {}});
    if (ready) session->ready().set(Ready::on(*client, info(), dovek_tui::server_session::reach::Daemon{"0.1.116"}));
  }
  ~Harness() {
    session.reset();
    rt.stop();
  }

  // Runs `f` on the session's loop and waits for its result.
  template <class F>
  auto on_loop(F f) {
    return dovek_async::spawn(rt.executor(), dovek_async::call(rt.loop(0), std::move(f))).wait();
  }

  // Every event queued now (after a moment for the tasks that send them).
  std::vector<app::event::AppEvent> events(bool wait = true) {
    if (wait) dovek_client::client_testing::settle();
    std::vector<app::event::AppEvent> out;
    while (auto e = rx->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // The next request the session sent.
  std::optional<v1::Request> request() {
    auto f = server->take();
    if (!f || !f->request()) return std::nullopt;
    return *f->request();
  }
  void reply(uint64_t id, v1::Response response) {
    v1::ServerFrame f;
    response.id = id;
    f.set_response() = std::move(response);
    server->send(f);
  }
  void notify(v1::Notification n) {
    v1::ServerFrame f;
    f.set_notification() = std::move(n);
    server->send(f);
  }
};

template <class T>
T wait_for(Harness& h, dovek_async::Async<T> op) {
  return dovek_client::client_testing::wait_for(h.rt, std::move(op));
}

}  // namespace dovek_chat::session::session_testing
