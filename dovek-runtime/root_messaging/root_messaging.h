#pragma once

// Messages between the root sessions of this machine, for one interactive session: it binds the
// session in the root-agent registry (repairing what a previous process left half done),
// publishes its presence, runs the receiver task that claims mailbox messages one at a time and
// hands each to the session as a delivery, answers the sender when the delivery ends, and sends
// the model's messages for the root-message tools.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-runtime/root_messaging/delivery.h"
#include "dovek-tools/service/root_messaging/messenger.h"
#include "session-store/format/line.h"
#include "session-store/root_agents.h"

namespace dovek_core::session {
class ChatSession;
}

namespace dovek_runtime::root_messaging {

using delivery::Deliveries;
using delivery::RootMessageDelivery;
using delivery::RootMessageTurnCompletion;
using dovek_session_store::root_agents::ActiveRoot;
using dovek_session_store::root_agents::RootAgentPresence;
using dovek_session_store::root_agents::RootAgentStore;
using dovek_session_store::root_agents::RootMessageEnvelope;
using dovek_session_store::root_agents::RootMessageKind;

inline constexpr size_t kMaxOutcomeBytes = 32768;

struct RootMessagingStartError {
  enum class Kind : uint8_t {
    AlreadyActive,  // another process holds the session's registration
    Unavailable,
  };
  Kind kind = Kind::Unavailable;
  std::string text;
};

struct SessionBinding {
  std::shared_ptr<const ActiveRoot> active;
  std::string session_id;
  std::filesystem::path cwd;
  std::string model;
  // The transcript file existed at binding time.
  bool materialized = false;
};

// The presence record of the session: idle, started now, by this process.
RootAgentPresence presence(const std::string& session_id, const std::filesystem::path& cwd, const std::string& model);

// Binds the session and, when its transcript exists, finishes what an earlier process left: the
// messages its interrupted turns had begun to send and those it had claimed. `history` is the
// transcript already read, if the caller has it. Blocking.
[[nodiscard]] std::expected<SessionBinding, RootMessagingStartError> prepare_session_binding(
    const RootAgentStore& store, dovek_core::session::ChatSession& session,
    const std::vector<dovek_session_store::format::SessionItem>* history, const std::filesystem::path& cwd);

// Answers, returns or repairs the messages found in processing at binding time. Blocking.
[[nodiscard]] std::expected<void, std::string> recover_processing(
    const RootAgentStore& store, const ActiveRoot& active, dovek_core::session::ChatSession& session,
    const std::vector<dovek_session_store::format::SessionItem>& history);

// The receiver's steps, each blocking and logging its own failure.
struct ClaimAttempt {
  enum class Kind : uint8_t { Claimed, Empty, Retry };
  Kind kind = Kind::Empty;
  std::optional<RootMessageEnvelope> envelope;
};
ClaimAttempt claim_attempt(const ActiveRoot& active);
void publish_state(const ActiveRoot& active, const RootAgentPresence& presence);
bool return_message(const ActiveRoot& active, const RootMessageEnvelope& envelope);
// Settles a delivered message by its completion (none: the session dropped it): the automatic
// outcome for the sender, then the completion. A returned message goes back to pending. Whether
// the message was settled.
bool finish_delivery(const RootAgentStore& store, const ActiveRoot& active, const RootMessageEnvelope& envelope,
                     const std::optional<RootMessageTurnCompletion>& completion);
// The automatic outcome of a request; true when none was owed or it was enqueued.
bool publish_outcome(const RootAgentStore& store, const RootMessageEnvelope& envelope, RootMessageKind kind,
                     std::string body);
bool complete_message(const ActiveRoot& active, const RootMessageEnvelope& envelope,
                      dovek_session_store::root_agents::mailbox::RootMessageOutcome outcome);

class RootMessagingRuntime final : public dovek_tools::root_messaging::RootAgentMessenger,
                                   public std::enable_shared_from_this<RootMessagingRuntime> {
 public:
  // Binds the session and starts its receiver on `ex` (its file work on `blocking`), which hands
  // deliveries to `deliveries`; without `watch` the receiver polls the mailbox. Blocking.
  [[nodiscard]] static std::expected<std::shared_ptr<RootMessagingRuntime>, RootMessagingStartError> start_interactive(
      RootAgentStore store, dovek_core::session::ChatSession& session,
      const std::vector<dovek_session_store::format::SessionItem>* history, const std::filesystem::path& cwd,
      std::shared_ptr<Deliveries> deliveries, const dovek_async::Executor& ex, const dovek_async::Executor& blocking,
      bool watch = true);
  // Stops a receiver still running, without waiting for it.
  ~RootMessagingRuntime() override;

  [[nodiscard]] std::expected<std::string, std::string> session_id() const;
  // The session's transcript now exists: the receiver may start on the mailbox.
  void mark_ready() const;
  bool ready() const;
  // Raised by every stop; each delivery records the value it was handed out under.
  const std::shared_ptr<std::atomic<uint64_t>>& generation() const;

  [[nodiscard]] dovek_async::Async<
      std::expected<std::vector<dovek_tools::root_messaging::RootAgentSummary>, std::string>>
  list_root_agents() const override;
  [[nodiscard]] dovek_async::Async<std::expected<dovek_tools::root_messaging::RootMessageReceipt, std::string>>
  send_root_message(std::string recipient_session_id, std::string provider_tool_call_id, std::string body,
                    bool expect_reply) const override;

  // What the runtime shares with its receiver task and its deliveries.
  struct Shared;
  struct ReceiverTask;

  // The runtime and its receiver slot: for the shutdown of a task made elsewhere (tests).
  RootMessagingRuntime(RootAgentStore store, std::shared_ptr<Shared> shared, std::string session_id,
                       std::shared_ptr<ReceiverTask> task);
  const std::shared_ptr<ReceiverTask>& receiver_task() const { return task_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  RootAgentStore store_;
  std::shared_ptr<Shared> shared_;
  const std::string session_id_;
  std::shared_ptr<ReceiverTask> task_;
};

// Stops the receiver task and waits for its end; the generation goes up first, so that every
// delivery handed out before is stale. A second call finds nothing to stop. An error when the
// task ended abnormally: "root messaging task failed: " and how.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> join_task(const RootMessagingRuntime& runtime);

}  // namespace dovek_runtime::root_messaging
