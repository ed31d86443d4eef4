/*
 * Builds the two errors that carry data, a wrapped runtime error and a quarantine reason, and
 * words every kind as text by switching on the kind.
 */
#include "dovek-runtime/subagents/root_sync.h"

namespace dovek_runtime::subagents::root_sync {

RootSyncError RootSyncError::runtime(Error error) {
  // The private constructor sets the kind alone; the payload follows, so runtime_ is filled for
  // this kind and no other.
  RootSyncError e(Kind::Runtime);
  e.runtime_.emplace(std::move(error));
  return e;
}

RootSyncError RootSyncError::quarantined(std::string reason) {
  RootSyncError e(Kind::Quarantined);
  e.reason_ = std::move(reason);
  return e;
}

std::string RootSyncError::message() const {
  switch (kind_) {
    case Kind::Runtime:
      return runtime_ ? runtime_->to_string() : std::string();
    case Kind::ShutDown:
      return "local agent runtime is shut down";
    case Kind::StoppedBeforeReplying:
      return "local agent runtime stopped before replying";
    case Kind::ShuttingDown:
      return "local agent runtime is shutting down";
    case Kind::DeliveryInProgress:
      return "root message delivery is already in progress";
    case Kind::ClaimMismatch:
      return "root message delivery token does not match the active claim";
    case Kind::Quarantined:
      return "child agent runtime is quarantined after credential refresh state could not be saved: " + reason_ +
             "; reauthenticate the parent session before using child agents";
  }
  // Reached only by a value outside the enum, since each kind returns above.
  return {};
}

}  // namespace dovek_runtime::subagents::root_sync
