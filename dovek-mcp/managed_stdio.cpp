#include "dovek-mcp/managed_stdio.h"

#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <system_error>

#include "async/task.h"
#include "async/thread.h"
#include "async/waiters.h"
#include "child-rpc/launch.h"
#include "child-rpc/stop.h"
#include "process/child.h"

namespace dovek_mcp::managed_stdio {

using dovek_process::Child;

struct StopCell::State {
  mutable std::mutex mu;
  std::optional<StopOutcome> value;
  bool closed = false;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
};

StopCell::StopCell() : s_(std::make_shared<State>()) {}

void StopCell::set(StopOutcome outcome) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->value || s_->closed) return;
    s_->value = std::move(outcome);
  }
  s_->waiters->notify_all();
}

void StopCell::close() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->value) return;
    s_->closed = true;
  }
  s_->waiters->notify_all();
}

std::optional<StopOutcome> StopCell::current() const {
  std::lock_guard lock(s_->mu);
  return s_->value;
}

dovek_async::Async<std::optional<StopOutcome>> StopCell::wait() const {
  auto s = s_;
  std::function<bool()> ready = [s] {
    std::lock_guard lock(s->mu);
    return s->value.has_value() || s->closed;
  };
  auto op = dovek_async::wait_until(s->waiters, std::move(ready));
  co_await std::move(op);
  std::lock_guard lock(s->mu);
  co_return s->value;
}

namespace {

struct StopRequest {
  std::unique_ptr<Child> child;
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

struct ManagedProcess::Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StopRequest> request;
  bool sender_gone = false;
  bool receiver_gone = false;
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
      std::optional<StopRequest> req;
      {
        std::stop_callback gone(stop, [&channel] {
          std::lock_guard lock(channel->mu);
          channel->cv.notify_all();
        });
        std::unique_lock lock(channel->mu);
        channel->cv.wait(lock,
                         [&] { return channel->request.has_value() || channel->sender_gone || stop.stop_requested(); });
        req = std::move(channel->request);
        channel->receiver_gone = true;
      }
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
  Spawned out;
  {
    std::lock_guard lock(p->mu_);
    p->child_ = std::move(*child);
    p->pid_ = p->child_->pid();
    if (!p->child_->out)
      return std::unexpected(dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::Other, "missing managed stdout"));
    if (!p->child_->in)
      return std::unexpected(dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::Other, "missing managed stdin"));
    out.stdout_reader = std::move(p->child_->out);
    out.stdin_writer = std::move(p->child_->in);
    if (p->child_->err) out.stderr_reader = std::move(p->child_->err);
  }
  out.process = std::move(p);
  return out;
}

ManagedProcess::~ManagedProcess() {
  start_stop();
  std::lock_guard lock(channel_->mu);
  channel_->sender_gone = true;
  channel_->cv.notify_all();
}

bool ManagedProcess::has_exited() const {
  std::lock_guard lock(mu_);
  if (!child_) return true;
  return child_->try_wait().has_value();
}

void ManagedProcess::start_stop() {
  std::unique_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    child = std::move(child_);
  }
  if (!child) return;
  int err = dovek_child_rpc::signal_group(child->pid(), graceful_ ? kGraceful.signals : kKill);
  {
    std::lock_guard lock(channel_->mu);
    if (!channel_->receiver_gone) {
      channel_->request = StopRequest{std::move(child), err, graceful_};
      channel_->cv.notify_all();
      return;
    }
  }
  // The reaper is gone: reap here.
  stopped_.set(terminate_and_reap(*child, err, graceful_));
}

}  // namespace dovek_mcp::managed_stdio
