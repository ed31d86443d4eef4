#pragma once

// Wake-ups of a root session's receiver when mail arrives: a watcher on the mailbox's pending
// directory feeds a channel of one item, so a burst of file events is one wake-up. Without a
// watcher (it could not be set up, or its events ended) the receiver polls instead.

#include <filesystem>
#include <memory>

#include "async/fwd.h"

namespace dovek_runtime::root_messaging::wake {

class MailboxWake {
 public:
  // Watches `dir` unless `watch` is false; a watcher that cannot be set up is logged
  // ("root-agent mailbox watcher unavailable; using reconciliation polling") and left out. The
  // watcher's task runs on `ex`.
  MailboxWake(const dovek_async::Executor& ex, const std::filesystem::path& dir, bool watch = true);
  // Stops the watcher.
  ~MailboxWake();
  MailboxWake(const MailboxWake&) = delete;
  MailboxWake& operator=(const MailboxWake&) = delete;

  // A watcher feeds the wake-ups (its events have not ended).
  bool watching() const;
  // Completes once a wake-up waits or the watcher's events have ended; with no watcher, never.
  // Takes nothing.
  [[nodiscard]] dovek_async::Async<void> ready() const;
  // Takes the waiting wake-up: whether there was one. A watcher whose events have ended is
  // dropped here, and `watching` is false from then on.
  bool take();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dovek_runtime::root_messaging::wake
