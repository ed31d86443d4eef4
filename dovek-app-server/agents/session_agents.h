#pragma once

// A loaded session's subagents: the local agent runtime they run in, kept in step with the
// session's turns, stopped with the session, and caught up for every new watcher. Every failure
// here is a warning; none reaches a client.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-app-server/agents/reports.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/subagents/subagents.h"

namespace dovek_app_server::agents {

inline constexpr const char* kRuntimeShutDown = "local agent runtime is shut down";
inline constexpr const char* kOperationCancelled = "agent operation cancelled";
inline constexpr const char* kStoppedBeforeReplying = "local agent runtime stopped before replying";

// The requests a session makes of its local agent runtime; each answers with its failure text.
class LocalAgentRuntime {
 public:
  virtual ~LocalAgentRuntime() = default;
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, std::string>> stop() const = 0;
  // Completes once the runtime's task has ended, however it ended.
  [[nodiscard]] virtual dovek_async::Async<void> join() const = 0;
  // Hands the runtime the session's current root context and takes the messages waiting for the
  // session.
  [[nodiscard]] virtual dovek_async::Async<
      std::expected<std::vector<dovek_runtime::subagents::AgentMessage>, std::string>>
  sync(dovek_runtime::subagents::RootContext context) const = 0;
  // Settles the agent messages a finished turn took in, by their sequence numbers: `delivered`,
  // they are done with; otherwise they wait for the session again, ahead of newer ones.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, std::string>> settle(std::vector<uint64_t> sequences,
                                                                                    bool delivered) const = 0;
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::vector<dovek_protocol::v1::AgentSnapshot>, std::string>>
  list() const = 0;
  // Ends every child and refuses new ones until the session's next sync.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, std::string>> suspend() const = 0;
};

class SessionAgents {
 public:
  // `asking`: the flag the children's tool builder reads; a fresh clear one when none.
  SessionAgents(std::string session_id, std::shared_ptr<const LocalAgentRuntime> runtime,
                std::shared_ptr<Reports> reports, std::shared_ptr<std::atomic<bool>> asking = nullptr);

  // Stops the runtime and waits for its task.
  [[nodiscard]] dovek_async::Async<void> stop() const;
  // The messages for the session that the turn takes in; none when the sync failed.
  [[nodiscard]] dovek_async::Async<std::vector<dovek_runtime::subagents::AgentMessage>> before_turn(
      dovek_runtime::subagents::RootContext context) const;
  // Settles the messages the finished turn took in (their sequence numbers); none: nothing to do.
  // `delivered`: the turn's input, and so the messages, stayed in the conversation.
  [[nodiscard]] dovek_async::Async<void> after_turn(std::vector<uint64_t> took, bool delivered) const;
  // The session's account is signed out: the children end, and no new work reaches them until a
  // turn after the next sign-in syncs them again.
  [[nodiscard]] dovek_async::Async<void> signed_out() const;
  // Brings a new watcher up to date, listing again while the agents change under the listing.
  [[nodiscard]] dovek_async::Async<void> catch_up(subscribers::ClientId client) const;
  // Whether the children keep the session at work: messages of theirs wait for it, or one of them
  // is starting or running. A listing that fails counts as none at work (logged).
  [[nodiscard]] dovek_async::Async<bool> at_work() const;

  // Read by each child made: set, children ask before they change anything.
  const std::shared_ptr<std::atomic<bool>>& asking() const { return asking_; }
  const std::shared_ptr<Reports>& reports() const { return reports_; }
  const std::string& session_id() const { return session_id_; }

 private:
  const std::string session_id_;
  const std::shared_ptr<const LocalAgentRuntime> runtime_;
  const std::shared_ptr<Reports> reports_;
  const std::shared_ptr<std::atomic<bool>> asking_;
};

}  // namespace dovek_app_server::agents
