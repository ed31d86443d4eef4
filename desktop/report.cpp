/*
 * Publishes the session's report to watchers and works out the server's state from it. A sender
 * stores the value, moves the version and then notifies. A watcher notes the version, reads, and
 * then waits for the version to differ from the one it noted.
 */
#include "desktop/report.h"

#include "async/awaitable.h"
#include "async/waiters.h"
#include "dovek-mcp/client/client.h"
#include "dovek-mcp/managed_stdio.h"

namespace dovek_desktop {

ComputerStatus status(const ComputerReport& report) {
  using Kind = ComputerStatus::Kind;
  if (const auto* failed = std::get_if<ComputerReport::Failed>(&report.value)) return {Kind::Failed, failed->reason};
  const auto* open = std::get_if<ComputerReport::Open>(&report.value);
  if (!open) return {Kind::Stopped, {}};
  // The lock keeps the client alive through the checks below.
  auto client = open->client.lock();
  if (!client) return {Kind::Stopped, {}};
  // A client without a managed process is judged by is_usable alone.
  const bool cancelled = client->managed() && client->managed()->transport_cancel().is_cancelled();
  if (cancelled || !client->is_usable()) return {Kind::Stopped, {}};
  return {Kind::Running, {}};
}

// Starts with an Idle report, so readers can dereference the value before the first send.
ReportChannel::ReportChannel()
    : value_(std::make_shared<const ComputerReport>()), waiters_(std::make_shared<dovek_async::Waiters>()) {}

void ReportChannel::send(ComputerReport report) {
  value_.store(std::make_shared<const ComputerReport>(std::move(report)), std::memory_order_release);
  version_.fetch_add(1, std::memory_order_acq_rel);
  waiters_->notify_all();
}

// The state is worked out from the live client, so it can change while the report stays the same.
void ReportChannel::wake() {
  version_.fetch_add(1, std::memory_order_acq_rel);
  waiters_->notify_all();
}

// Returns only the kind, as the reason would point into a snapshot released on return.
ComputerStatus::Kind ReportChannel::status_kind() const { return status(*value_.load(std::memory_order_acquire)).kind; }

uint64_t ReportChannel::version() const { return version_.load(std::memory_order_acquire); }

dovek_async::Async<void> ReportChannel::changed(uint64_t seen) const {
  // A version that has already moved completes the wait at once, and several sends may count as
  // one: from 3 to 5 is a single change. The channel must outlive the wait.
  auto op = dovek_async::wait_until(waiters_, [this, seen] { return version() != seen; });
  co_await std::move(op);
}

}  // namespace dovek_desktop
