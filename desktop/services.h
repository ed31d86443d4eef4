#pragma once

// The computer-use runtime of one agent runtime: its state root, the prompter it asks before
// running JavaScript, the report of its REPL server, the kernel slot, and the saved-login
// request the last `js` call captured. Made once when a session's tools are assembled and shared
// by the tool factories, every call and the server.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "async/fwd.h"
#include "async/lock.h"
#include "async/published.h"
#include "desktop/error.h"
#include "desktop/login.h"
#include "desktop/report.h"
#include "dovek-runtime/tools.h"

namespace dovek_tools::approval {
class ApprovalPrompter;
}

namespace dovek_desktop {

namespace session {
struct Kernel;
}

// Finds the engine directory: beside the executable, unless a caller placed one elsewhere.
using EngineLocator = std::function<std::expected<std::filesystem::path, DesktopError>()>;

class DesktopServices final : public dovek_runtime::tools::DesktopServices,
                              public std::enable_shared_from_this<DesktopServices> {
 public:
  struct Parts {
    std::filesystem::path root;
    std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approvals;
    // The runtime's blocking pool, where the bundle is prepared.
    std::shared_ptr<const dovek_async::Executor> blocking;
    EngineLocator engine;  // empty: the engine directory beside the executable
  };

  // None when computer use is off for this runtime; the prompter is then let go.
  static std::shared_ptr<DesktopServices> for_runtime(
      std::filesystem::path root, bool enabled,
      std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approvals,
      std::shared_ptr<const dovek_async::Executor> blocking);
  explicit DesktopServices(Parts parts);
  ~DesktopServices() override;

  // The runtime's side: the two compiled definitions and one tool object per call.
  [[nodiscard]] std::expected<std::vector<mirel_core::completion::request::ToolDefinition>, std::string>
  tool_definitions() const override;
  std::shared_ptr<const mirel_core::tool::ToolDyn> build(
      const mirel_core::completion::request::ToolDefinition& definition, const dovek_tools::registry::ToolContext& ctx,
      const dovek_tools::registry::ToolCallArtifacts& artifacts) const override;

  // Keeps the request `result` carries for `call_id`, replacing any earlier one; anything else
  // leaves the slot as it is.
  void record_login(std::string call_id, const dovek_formats::json::Value& result) const;
  // The pending request when it was captured by exactly `call_id`.
  std::optional<login::PendingLogin> login_request(std::string_view call_id) const;
  // The pending request, whichever call captured it.
  std::optional<login::PendingLogin> pending_login() const;
  void clear_login() const;

  const ReportChannel& report() const { return *report_; }
  const std::shared_ptr<ReportChannel>& report_sender() const { return report_; }
  ComputerStatus::Kind status() const { return report_->status_kind(); }

  const std::filesystem::path& root() const { return parts_.root; }
  const std::shared_ptr<const dovek_tools::approval::ApprovalPrompter>& approvals() const { return parts_.approvals; }
  const std::shared_ptr<const dovek_async::Executor>& blocking() const { return parts_.blocking; }
  [[nodiscard]] std::expected<std::filesystem::path, DesktopError> locate_engine() const;

  // The kernel slot, only touched while `kernel_lock` is held.
  const dovek_async::Mutex& kernel_lock() const { return kernel_lock_; }
  std::unique_ptr<session::Kernel>& kernel_slot() const { return kernel_; }

 private:
  Parts parts_;
  std::shared_ptr<ReportChannel> report_;
  dovek_async::Mutex kernel_lock_;
  mutable std::unique_ptr<session::Kernel> kernel_;
  // Replaced whole; none while no request is pending.
  mutable dovek_async::Published<login::PendingLogin> login_;
};

}  // namespace dovek_desktop
