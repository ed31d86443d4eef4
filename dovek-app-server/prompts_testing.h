#pragma once

// Waiting, in the prompters' tests, for what a client has been sent.

#include <chrono>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/backend/session_loop.h"
#include "dovek-app-server/client_testing.h"
#include "testing/wait_until.h"

namespace dovek_app_server::server_testing {

// Runs `op` (an answer, a refusal of every question) to its end.
template <class T>
T settle(dovek_async::Runtime& rt, dovek_async::Async<T> op) {
  return dovek_async::spawn(rt.executor(), std::move(op)).wait();
}

// Runs `fn` on `loop`, the session's, which owns its subscribers, to its end.
template <class F>
void on_session_loop(dovek_async::Runtime& rt, dovek_async::Loop loop, F fn) {
  dovek_async::spawn(rt.executor(), dovek_async::call(loop, std::move(fn))).wait();
}

// Runs `fn` on the prompter's loop, where the waiting questions are, and gives its result.
template <class Prompter, class F>
auto on_loop(dovek_async::Runtime& rt, const Prompter& prompter, F fn) {
  return settle(rt,
                backend::SessionLoop(prompter.loop()).call([&prompter, fn = std::move(fn)] { return fn(prompter); }));
}

template <class Prompter>
bool is_pending(dovek_async::Runtime& rt, const Prompter& prompter) {
  return on_loop(rt, prompter, [](const Prompter& p) { return p.is_pending(); });
}

template <class Prompter>
void replay(dovek_async::Runtime& rt, const Prompter& prompter, subscribers::ClientId client) {
  on_loop(rt, prompter, [client](const Prompter& p) { p.replay(client); });
}

// Takes the client's frames until `n` have arrived (or ten seconds have passed).
inline std::vector<dovek_protocol::v1::ServerFrame> take_frames(TestClient& client, size_t n) {
  std::vector<dovek_protocol::v1::ServerFrame> got;
  (void)dovek_testing::wait_until(
      [&] {
        for (auto& f : client.take()) got.push_back(std::move(f));
        return got.size() >= n;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(1));
  return got;
}

// A loaded session reports its tools whenever its MCP state settles, at a moment of its own.
inline bool tool_report(const dovek_protocol::v1::ServerFrame& f) {
  return f.notification() && f.notification()->thread_tools_changed();
}

// The same, passing over the session's tool reports.
inline std::vector<dovek_protocol::v1::ServerFrame> take_frames_but_tool_reports(TestClient& client, size_t n) {
  std::vector<dovek_protocol::v1::ServerFrame> got;
  (void)dovek_testing::wait_until(
      [&] {
        for (auto& f : client.take())
          if (!tool_report(f)) got.push_back(std::move(f));
        return got.size() >= n;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(1));
  return got;
}

inline std::vector<std::string> kinds_of(const std::vector<dovek_protocol::v1::ServerFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(TestClient::kind_of(f));
  return out;
}

}  // namespace dovek_app_server::server_testing
