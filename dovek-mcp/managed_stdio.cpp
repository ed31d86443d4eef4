#include "dovek-mcp/managed_stdio.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "async/published.h"
#include "async/task.h"
#include "async/thread.h"
#include "async/waiters.h"
#include "child-rpc/launch.h"
#include "child-rpc/stop.h"
#include "process/child.h"

namespace dovek_mcp::managed_stdio {

using dovek_process::Child;

struct StopCell::State {
  // Empty until the cell is settled: then the outcome, or none for a cell closed without one.
  std::atomic<std::shared_ptr<const std::optional<StopOutcome>>> settled;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();

  // The first of a value or the close wins; the waiters hear of it once.
  void settle(std::optional<StopOutcome> v) {
    auto made = std::make_shared<const std::optional<StopOutcome>>(std::move(v));
    if (dovek_async::keep_first(settled, made) == made) waiters->notify_all();
  }
};

StopCell::StopCell() : s_(std::make_shared<State>()) {}

void StopCell::set(StopOutcome outcome) { s_->settle(std::move(outcome)); }

void StopCell::close() { s_->settle(std::nullopt); }

std::optional<StopOutcome> StopCell::current() const {
  auto v = s_->settled.load(std::memory_order_acquire);
  if (!v) return std::nullopt;
  return *v;
}

dovek_async::Async<std::optional<StopOutcome>> StopCell::wait() const {
  auto s = s_;
  std::function<bool()> ready = [s] { return s->settled.load(std::memory_order_acquire) != nullptr; };
  auto op = dovek_async::wait_until(s->waiters, std::move(ready));
  co_await std::move(op);
  co_return *s->settled.load(std::memory_order_acquire);
}

namespace {

struct StopRequest {
  std::shared_ptr<Child> child;
  int signal_error = 0;
  bool graceful = false;
};

std::string os_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

// A graceful stop: SIGTERM, and SIGCONT for a stopped server, then 6 seconds before SIGKILL.
constexpr int kTermAndContinue[] = {SIGTERM, SIGCONT};
constexpr dovek_child_rpc::Stage kGraceful{.signals = kTermAndContinue, .grace = std::chrono::seconds(6)};
constexpr int kKill[] = {SIGKILL};

}  // namespace

// The one stop request's way to the reaper. Whichever end moves first decides: a request handed
// over before the reaper let go is the reaper's to carry out, and one that finds it gone stays
// with the sender.
struct ManagedProcess::Channel {
  enum : int { kOpen, kSent, kSenderGone, kReceiverGone };
  std::atomic<int> state{kOpen};
  // Written by the sender before it publishes kSent; read by the receiver only after seeing it.
  std::optional<StopRequest> request;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();

  // False when the reaper is gone; `req` is then still the caller's.
  bool send(StopRequest& req) {
    request = std::move(req);
    int open = kOpen;
    if (!state.compare_exchange_strong(open, kSent, std::memory_order_acq_rel, std::memory_order_acquire)) {
      req = std::move(*request);
      request.reset();
      return false;
    }
    waiters->notify_all();
    return true;
  }

  void sender_gone() { end(kSenderGone); }

  // The request, or none when the sender went without one or `stop` came first.
  std::optional<StopRequest> receive(const std::stop_token& stop) {
    (void)dovek_async::wait_blocking(
        waiters, [this] { return state.load(std::memory_order_acquire) != kOpen; }, stop);
    if (end(kReceiverGone)) return std::nullopt;
    if (state.load(std::memory_order_acquire) == kSent) return std::move(request);
    return std::nullopt;
  }

 private:
  // Whether this end was first to move.
  bool end(int gone) {
    int open = kOpen;
    if (!state.compare_exchange_strong(open, gone, std::memory_order_acq_rel, std::memory_order_acquire)) return false;
    waiters->notify_all();
    return true;
  }
};

StopOutcome terminate_and_reap(Child& child, int signal_error, bool graceful) {
  int pid = child.pid();
  if (graceful) {
    // Signals that did not go leave nothing to wait for.
    bool exited = signal_error != 0 ? child.try_wait().has_value() || child.reaped()
                                    : dovek_child_rpc::exited_within_blocking(child, kGraceful.grace);
    if (!exited) {
      if (int e = dovek_child_rpc::signal_group(pid, kKill); e != 0) return std::unexpected(os_text(e));
    }
  }
  errno = 0;
  int st = child.wait();
  if (st == -1 && !child.status())
    return std::unexpected("cannot reap managed process: " + os_text(errno ? errno : ECHILD));
  if (signal_error == 0 || signal_error == ESRCH) return {};
  if (signal_error == EPERM && pid >= 2 && ::kill(-pid, 0) != 0 && errno == ESRCH) return {};
  return std::unexpected("cannot terminate managed process group: " + os_text(signal_error));
}

ManagedProcess::ManagedProcess(bool graceful, std::shared_ptr<Channel> channel)
    : channel_(std::move(channel)), graceful_(graceful) {}

std::expected<ManagedProcess::Spawned, dovek_fs::io::IoError> ManagedProcess::spawn(
    const stdio_launch::Command& command, bool graceful) {
  auto channel = std::make_shared<Channel>();
  StopCell cell;
  try {
    // The process's thread (its runtime's, while one lives): the owner's end stops a reaper that
    // has no request yet, as the sender's end does.
    dovek_async::spawn_thread("managed-mcp-reaper", [channel, cell](std::stop_token stop) mutable {
      auto req = channel->receive(stop);
      if (!req) {
        cell.close();
        return;
      }
      cell.set(terminate_and_reap(*req->child, req->signal_error, req->graceful));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(dovek_fs::io::IoError::from_errno(e.code().value()));
  }
  std::shared_ptr<ManagedProcess> p(new ManagedProcess(graceful, channel));
  p->stopped_ = cell;

  auto child = dovek_child_rpc::launch(stdio_launch::process_spec(command));
  if (!child) return std::unexpected(child.error());
  // Not shared yet: nothing else sees the child until the handle is returned.
  p->child_ = std::move(*child);
  p->pid_ = p->child_->pid();
  if (!p->child_->out)
    return std::unexpected(dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::Other, "missing managed stdout"));
  if (!p->child_->in)
    return std::unexpected(dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::Other, "missing managed stdin"));
  Spawned out;
  out.stdout_reader = std::move(p->child_->out);
  out.stdin_writer = std::move(p->child_->in);
  if (p->child_->err) out.stderr_reader = std::move(p->child_->err);
  out.process = std::move(p);
  return out;
}

ManagedProcess::~ManagedProcess() {
  start_stop();
  channel_->sender_gone();
}

bool ManagedProcess::has_exited() const {
  if (!child_ || stop_started_.load(std::memory_order_acquire)) return true;
  return child_->try_wait().has_value();
}

void ManagedProcess::start_stop() {
  if (!child_ || stop_started_.exchange(true, std::memory_order_acq_rel)) return;
  int err = dovek_child_rpc::signal_group(child_->pid(), graceful_ ? kGraceful.signals : kKill);
  StopRequest req{child_, err, graceful_};
  if (channel_->send(req)) return;
  // The reaper is gone: reap here.
  stopped_.set(terminate_and_reap(*req.child, err, graceful_));
}

}  // namespace dovek_mcp::managed_stdio
