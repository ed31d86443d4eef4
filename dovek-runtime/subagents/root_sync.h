#pragma once

// The error of the root session's side of the coordinator: syncing the root's context, settling
// the messages handed to the root, suspending.

#include <optional>
#include <string>

#include "dovek-runtime/error.h"

namespace dovek_runtime::subagents::root_sync {

class RootSyncError {
 public:
  enum class Kind {
    Runtime,
    ShutDown,
    StoppedBeforeReplying,
    ShuttingDown,
    DeliveryInProgress,
    ClaimMismatch,
    Quarantined,
  };

  [[nodiscard]] static RootSyncError runtime(Error error);
  [[nodiscard]] static RootSyncError shut_down() { return RootSyncError(Kind::ShutDown); }
  [[nodiscard]] static RootSyncError stopped_before_replying() { return RootSyncError(Kind::StoppedBeforeReplying); }
  [[nodiscard]] static RootSyncError shutting_down() { return RootSyncError(Kind::ShuttingDown); }
  [[nodiscard]] static RootSyncError delivery_in_progress() { return RootSyncError(Kind::DeliveryInProgress); }
  [[nodiscard]] static RootSyncError claim_mismatch() { return RootSyncError(Kind::ClaimMismatch); }
  // `reason`: why the children's credential refresh state could not be saved.
  [[nodiscard]] static RootSyncError quarantined(std::string reason);

  Kind kind() const { return kind_; }
  // The quarantine's reason; empty for the other kinds.
  const std::string& reason() const { return reason_; }
  std::string message() const;

 private:
  explicit RootSyncError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string reason_;
  std::optional<Error> runtime_;
};

}  // namespace dovek_runtime::subagents::root_sync
