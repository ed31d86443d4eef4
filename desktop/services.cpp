/*
 * Ties the tool factories, the session and the login slot to one shared object. Building a tool
 * hands that object on, so a tool in use keeps it alive. The login slot is replaced as a whole and
 * read as a snapshot, so readers need no lock and cannot see half of a request.
 */
#include "desktop/services.h"

#include "desktop/bundle.h"
#include "desktop/factory.h"
#include "desktop/session.h"
#include "dovek-tools/approval.h"

namespace dovek_desktop {

std::shared_ptr<DesktopServices> DesktopServices::for_runtime(
    std::filesystem::path root, bool enabled, std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approvals,
    std::shared_ptr<const dovek_async::Executor> blocking) {
  // Callers must expect null here, which stands for computer use being off.
  if (!enabled) return nullptr;
  return std::make_shared<DesktopServices>(
      Parts{.root = std::move(root), .approvals = std::move(approvals), .blocking = std::move(blocking), .engine = {}});
}

DesktopServices::DesktopServices(Parts parts) : parts_(std::move(parts)), report_(std::make_shared<ReportChannel>()) {}

// Defined here because destroying the kernel slot needs the complete Kernel type, which the header
// only declares.
DesktopServices::~DesktopServices() = default;

std::expected<std::vector<mirel_core::completion::request::ToolDefinition>, std::string>
DesktopServices::tool_definitions() const {
  auto defs = factory::definitions();
  if (!defs) return std::unexpected(defs.error().to_string());
  return std::move(*defs);
}

std::shared_ptr<const mirel_core::tool::ToolDyn> DesktopServices::build(
    const mirel_core::completion::request::ToolDefinition& definition, const dovek_tools::registry::ToolContext& ctx,
    const dovek_tools::registry::ToolCallArtifacts& artifacts) const {
  // shared_from_this needs an object already owned by a shared_ptr, as for_runtime makes it;
  // otherwise it throws.
  return factory::build_tool(shared_from_this(), definition, ctx, artifacts);
}

std::expected<std::filesystem::path, DesktopError> DesktopServices::locate_engine() const {
  // A locator given in Parts takes precedence, and its error is returned without trying the
  // bundle.
  if (parts_.engine) return parts_.engine();
  return bundle::engine_dir();
}

void DesktopServices::record_login(std::string call_id, const dovek_formats::json::Value& result) const {
  // A result without a sound request does not clear the slot; that is left to clear_login.
  auto found = login::from_result(std::move(call_id), result);
  if (!found) return;
  login_.store(std::make_shared<const login::PendingLogin>(std::move(*found)), std::memory_order_release);
}

std::optional<login::PendingLogin> DesktopServices::login_request(std::string_view call_id) const {
  // One load serves both the comparison and the copy, so a request stored in between cannot mix
  // with this one.
  auto pending = login_.load(std::memory_order_acquire);
  if (!pending || pending->call_id != call_id) return std::nullopt;
  return *pending;
}

std::optional<login::PendingLogin> DesktopServices::pending_login() const {
  auto pending = login_.load(std::memory_order_acquire);
  if (!pending) return std::nullopt;
  return *pending;
}

// Readers that already loaded the old request keep their copy.
void DesktopServices::clear_login() const { login_.store(nullptr, std::memory_order_release); }

}  // namespace dovek_desktop
