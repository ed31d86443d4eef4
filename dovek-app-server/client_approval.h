#pragma once

// Approvals of a session's tools asked of the clients attached to it: the request goes out as an
// ApprovalRequested notification and waits for an approve or deny answer. Whatever else ends it
// (300 seconds, the call's cancellation, no fitting client, the session's shutdown) denies.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "dovek-app-server/prompts.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-tools/approval.h"

namespace dovek_protocol::v1 {
struct ApprovalRequest;
}

namespace dovek_app_server::approval {

using dovek_tools::approval::ApprovalDecision;
using dovek_tools::approval::ApprovalPrompter;
using dovek_tools::approval::ApprovalRequest;
using dovek_tools::approval::CancelToken;

inline constexpr std::chrono::seconds kApprovalTimeout{300};

// The tool framework's approval as the protocol carries it.
dovek_protocol::v1::ApprovalRequest approval_request(const ApprovalRequest& request);

// Who is asked for an approval of this kind: external agents' commands and tools need a native
// client, service connections and plugin installs the local interactive one, source snapshots
// and browser origins any client; desktop capture and control follow the prompter's mode.
prompts::Audience audience_of(const ApprovalRequest& request, prompts::Audience mode);

class RemoteApprovalPrompter final : public ApprovalPrompter {
 public:
  // Local-interactive mode: desktop approvals go to the local interactive client only. The
  // waiting approvals live on `loop`, the session's.
  [[nodiscard]] static std::shared_ptr<RemoteApprovalPrompter> with_timeout(
      subscribers::Subscribers subscribers, std::chrono::nanoseconds timeout,
      std::optional<dovek_async::Loop> loop = std::nullopt);
  // All-subscribers mode: whatever client is attached may decide them.
  [[nodiscard]] static std::shared_ptr<RemoteApprovalPrompter> for_all_subscribers(
      subscribers::Subscribers subscribers, std::chrono::nanoseconds timeout,
      std::optional<dovek_async::Loop> loop = std::nullopt);

  RemoteApprovalPrompter(subscribers::Subscribers subscribers, std::chrono::nanoseconds timeout, prompts::Audience mode,
                         std::optional<dovek_async::Loop> loop = std::nullopt);

  // On the session's loop, as is replay.
  bool is_pending() const { return prompts_.is_pending(); }
  // Shows a newly attached client the approvals it may decide.
  void replay(subscribers::ClientId client) const { prompts_.replay(client); }
  // A client's decision, from any loop; true when taken.
  [[nodiscard]] dovek_async::Async<bool> respond(std::string_view approval_id, ApprovalDecision decision,
                                                 subscribers::ClientId client) const {
    return prompts_.respond(std::string(approval_id), decision, client);
  }
  // Denies every waiting approval (the session shuts down).
  [[nodiscard]] dovek_async::Async<void> deny_all() const { return prompts_.answer_all(ApprovalDecision::Deny); }
  const std::optional<dovek_async::Loop>& loop() const { return prompts_.loop(); }

  bool unattended() const override { return false; }
  std::optional<std::string> denial_message(const ApprovalRequest&) const override { return std::nullopt; }
  bool asks_a_person() const override;
  uint64_t consent_revision() const override;
  dovek_async::Async<void> wait_until_unavailable() const override;
  dovek_async::Async<ApprovalDecision> approve(ApprovalRequest request, CancelToken cancel) const override;

 private:
  std::chrono::nanoseconds timeout_;
  prompts::Prompts<ApprovalDecision> prompts_;
};

// Lets a person be asked only while the session's turns run interactively; otherwise every
// approval is denied without asking anyone (an unattended inner prompter is always used).
class InteractiveTurns final : public ApprovalPrompter {
 public:
  InteractiveTurns(std::shared_ptr<const ApprovalPrompter> inner, std::shared_ptr<const std::atomic<bool>> interactive)
      : inner_(std::move(inner)), interactive_(std::move(interactive)) {}

  bool unattended() const override { return inner_->unattended(); }
  std::optional<std::string> denial_message(const ApprovalRequest&) const override { return std::nullopt; }
  bool asks_a_person() const override;
  uint64_t consent_revision() const override { return inner_->consent_revision(); }
  dovek_async::Async<void> wait_until_unavailable() const override;
  dovek_async::Async<ApprovalDecision> approve(ApprovalRequest request, CancelToken cancel) const override;

 private:
  bool delegates() const;
  std::shared_ptr<const ApprovalPrompter> inner_;
  std::shared_ptr<const std::atomic<bool>> interactive_;
};

}  // namespace dovek_app_server::approval
