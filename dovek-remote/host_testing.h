#pragma once

// Scripted hosts for the supervisor's tests: each serve publishes a status, then waits for its
// stop or ends with the next scripted failure.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "async/race.h"
#include "dovek-remote/host.h"
#include "dovek-remote/supervisor.h"

namespace dovek_remote::host_testing {

struct Script {
  std::mutex mu;
  // Hosts made so far, by the settings' name.
  std::vector<std::string> made;
  // Failures of the factory and of the serve loops, taken in turn; none means it works / waits.
  std::deque<std::optional<Error>> factory_failures;
  std::deque<std::optional<Error>> serve_failures;
  std::atomic<int> running{0};
  std::atomic<int> stopped{0};
  // While set, a stopped serve loop holds its end back; `holding` counts those that do.
  std::atomic<bool> hold_stop{false};
  std::atomic<int> holding{0};

  std::optional<Error> next(std::deque<std::optional<Error>>& q) {
    std::lock_guard lock(mu);
    if (q.empty()) return std::nullopt;
    auto e = std::move(q.front());
    q.pop_front();
    return e;
  }
};

class ScriptedHost final : public host::Host {
 public:
  ScriptedHost(std::shared_ptr<Script> script, std::string name, std::optional<Error> failure)
      : script_(std::move(script)), name_(std::move(name)), failure_(std::move(failure)) {}

  [[nodiscard]] dovek_async::Async<std::expected<void, Error>> serve(status::StatusSender status,
                                                                     host::StopSignal stop) override {
    auto script = script_;
    if (failure_) co_return std::unexpected(*failure_);
    status->set({status::Connected{name_}});
    script->running++;
    auto op = stop.wait();
    co_await std::move(op);
    if (script->hold_stop) {
      script->holding++;
      while (script->hold_stop) {
        auto pause = dovek_async::sleep_for(std::chrono::milliseconds(5));
        co_await std::move(pause);
      }
    }
    script->running--;
    script->stopped++;
    co_return std::expected<void, Error>{};
  }

 private:
  std::shared_ptr<Script> script_;
  std::string name_;
  std::optional<Error> failure_;
};

inline supervisor::HostFactory scripted(std::shared_ptr<Script> script) {
  return [script](const config::RemoteControl& settings) -> std::expected<std::shared_ptr<host::Host>, Error> {
    if (auto failed = script->next(script->factory_failures)) return std::unexpected(*failed);
    {
      std::lock_guard lock(script->mu);
      script->made.push_back(settings.name);
    }
    return std::make_shared<ScriptedHost>(script, settings.name, script->next(script->serve_failures));
  };
}

}  // namespace dovek_remote::host_testing
