#include "dovek-runtime/root_messaging/wake.h"

#include <atomic>
#include <optional>
#include <string_view>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/fd_stream.h"
#include "async/task.h"
#include "async/waiters.h"
#include "fs/dir_watch.h"
#include "log/log.h"

namespace dovek_runtime::root_messaging::wake {

namespace {

constexpr std::string_view kTarget = "dovek_runtime::root_messaging::wake";

bool is_json_name(std::string_view name) { return name.ends_with(".json") && name.size() > 5; }

}  // namespace

struct MailboxWake::State {
  // One item at most: a burst of events is one wake-up. Finished when the watcher's events end.
  dovek_async::Queue<char> wakes{1};
  std::optional<dovek_async::TaskHandle<void>> watcher;
  std::atomic<bool> watching{false};

  void wake() {
    char item = 0;
    (void)wakes.try_send(item);  // a full channel already holds the wake-up
  }
};

namespace {

// Feeds the wake-ups from the watcher's descriptor until its events end or the task is stopped.
dovek_async::Async<void> watch_task(std::shared_ptr<MailboxWake::State> state, dovek_async::Executor ex,
                                    dovek_fs::file::Fd fd) {
  const int raw = fd.get();
  dovek_async::FdStream stream(ex, fd.release());
  for (;;) {
    auto waiting = stream.wait_readable();
    std::error_code waited = co_await std::move(waiting);
    if (waited) break;
    auto events = dovek_fs::dir_watch::read_events(raw);
    if (!events) {
      dovek_log::warn(kTarget, "root-agent mailbox watcher reported an error", {{"error", events.error().message()}});
      state->wake();
      break;
    }
    bool json = events->overflowed;
    for (const auto& name : events->names) json = json || is_json_name(name);
    if (json) state->wake();
    if (events->ended) break;
  }
  state->wakes.finish();
}

}  // namespace

MailboxWake::MailboxWake(const dovek_async::Executor& ex, const std::filesystem::path& dir, bool watch)
    : state_(std::make_shared<State>()) {
  if (!watch) {
    dovek_log::warn(kTarget, "root-agent mailbox watcher unavailable; using reconciliation polling",
                    {{"error", "file watching is turned off"}});
    return;
  }
  auto fd = dovek_fs::dir_watch::watch_directory(dir);
  if (!fd) {
    dovek_log::warn(kTarget, "root-agent mailbox watcher unavailable; using reconciliation polling",
                    {{"error", fd.error().message()}});
    return;
  }
  state_->watching.store(true, std::memory_order_release);
  state_->watcher = dovek_async::spawn(ex, watch_task(state_, ex, std::move(*fd)));
}

MailboxWake::~MailboxWake() {
  if (state_->watcher) state_->watcher->abort();
}

bool MailboxWake::watching() const { return state_->watching.load(std::memory_order_acquire); }

dovek_async::Async<void> MailboxWake::ready() const {
  auto state = state_;
  if (!watching()) {
    // Never: the caller races this against its timer and its stop.
    auto never = dovek_async::wait_until(std::make_shared<dovek_async::Waiters>(), [] { return false; });
    co_await std::move(never);
    co_return;
  }
  auto waiting = dovek_async::wait_until(state->wakes.waiters(), [state] { return state->wakes.ready(); });
  co_await std::move(waiting);
}

bool MailboxWake::take() {
  char item = 0;
  if (state_->wakes.try_receive(item)) return true;
  if (state_->wakes.ready()) {
    // Ready with nothing in it: the watcher's events have ended.
    state_->watching.store(false, std::memory_order_release);
    if (state_->watcher) state_->watcher->abort();
  }
  return false;
}

}  // namespace dovek_runtime::root_messaging::wake
