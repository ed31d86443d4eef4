/*
 * Asks connected clients to approve a request and turns whatever happens into a decision, with
 * denial as the result unless a client answers. approve picks the audience from the kind of
 * request, converts the request to its protocol form and hands prompts_ a builder that makes the
 * notification for a given id. The prompter's own audience, fixed at construction, decides what
 * counts as a person being present and when that ends. InteractiveTurns wraps another prompter and
 * lets requests through only while its shared flag and the inner prompter allow it.
 */
#include "dovek-app-server/client_approval.h"

#include <variant>

#include "async/awaitable.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::approval {

namespace v1 = dovek_protocol::v1;
using prompts::Audience;

namespace {

// Visitor with one overload for each kind of request; a new kind in the variant does not compile
// until it is handled here. Each overload first selects the matching message in out and then fills
// it through the returned reference, so out must outlive the visit.
struct ToProtocol {
  v1::ApprovalRequest& out;
  void operator()(const ApprovalRequest::ExternalCommand& r) const {
    auto& m = out.set_external_command();
    m.command = r.command;
    m.cwd = r.cwd;
  }
  void operator()(const ApprovalRequest::ExternalTool& r) const {
    auto& m = out.set_external_tool();
    m.tool = r.tool;
    m.input_json = r.input_json;
    m.cwd = r.cwd;
  }
  void operator()(const ApprovalRequest::ServiceConnection& r) const {
    auto& m = out.set_service_connection();
    m.tool = r.tool;
    m.service_id = r.service_id;
    m.name = r.name;
    m.sign_in_url = r.sign_in_url;
    m.reason = r.reason;
  }
  void operator()(const ApprovalRequest::PluginInstall& r) const {
    auto& m = out.set_plugin_install();
    m.tool = r.tool;
    // The protocol message is flat: the preview's fields sit beside the tool name.
    m.organization_id = r.preview.organization_id;
    m.plugin_id = r.preview.plugin_id;
    m.revision = r.preview.revision;
    m.name = r.preview.name;
    m.version = r.preview.version;
    m.capabilities = r.preview.capabilities;
    m.reason = r.preview.reason;
  }
  void operator()(const ApprovalRequest::SourceSnapshot& r) const {
    auto& m = out.set_source_snapshot();
    m.tool = r.tool;
    m.summary = r.summary;
  }
  void operator()(const ApprovalRequest::BrowserOrigin& r) const {
    auto& m = out.set_browser_origin();
    m.tool = r.tool;
    m.server = r.server;
    m.origin = r.origin;
    // An empty reason is no reason.
    if (!r.reason.empty()) m.reason = r.reason;
  }
  void operator()(const ApprovalRequest::ComputerCapture& r) const {
    auto& m = out.set_computer_capture();
    m.tool = r.tool;
    m.target = r.target;
  }
  void operator()(const ApprovalRequest::ComputerControl& r) const {
    auto& m = out.set_computer_control();
    m.tool = r.tool;
    m.target = r.target;
  }
};

// Who may answer each kind of request; the computer's own go to whom the prompter serves.
struct AudienceOf {
  // Used only for the two computer kinds; the other answers are fixed, whatever the prompter
  // serves.
  Audience mode;
  Audience operator()(const ApprovalRequest::ExternalCommand&) const { return Audience::Native; }
  Audience operator()(const ApprovalRequest::ExternalTool&) const { return Audience::Native; }
  Audience operator()(const ApprovalRequest::ServiceConnection&) const { return Audience::LocalInteractive; }
  Audience operator()(const ApprovalRequest::PluginInstall&) const { return Audience::LocalInteractive; }
  Audience operator()(const ApprovalRequest::SourceSnapshot&) const { return Audience::All; }
  Audience operator()(const ApprovalRequest::BrowserOrigin&) const { return Audience::All; }
  Audience operator()(const ApprovalRequest::ComputerCapture&) const { return mode; }
  Audience operator()(const ApprovalRequest::ComputerControl&) const { return mode; }
};

}  // namespace

v1::ApprovalRequest approval_request(const ApprovalRequest& request) {
  v1::ApprovalRequest out;
  std::visit(ToProtocol{out}, request.value);
  return out;
}

// With mode All, a ComputerControl request goes to All, while a PluginInstall request still goes
// to LocalInteractive.
Audience audience_of(const ApprovalRequest& request, Audience mode) {
  return std::visit(AudienceOf{mode}, request.value);
}

std::shared_ptr<RemoteApprovalPrompter> RemoteApprovalPrompter::with_timeout(subscribers::Subscribers subscribers,
                                                                             std::chrono::nanoseconds timeout,
                                                                             std::optional<dovek_async::Loop> loop) {
  // This factory restricts the prompter to LocalInteractive, so computer requests go to that
  // audience; for_all_subscribers differs only in passing All.
  return std::make_shared<RemoteApprovalPrompter>(std::move(subscribers), timeout, Audience::LocalInteractive,
                                                  std::move(loop));
}

std::shared_ptr<RemoteApprovalPrompter> RemoteApprovalPrompter::for_all_subscribers(
    subscribers::Subscribers subscribers, std::chrono::nanoseconds timeout, std::optional<dovek_async::Loop> loop) {
  return std::make_shared<RemoteApprovalPrompter>(std::move(subscribers), timeout, Audience::All, std::move(loop));
}

RemoteApprovalPrompter::RemoteApprovalPrompter(subscribers::Subscribers subscribers, std::chrono::nanoseconds timeout,
                                               Audience mode, std::optional<dovek_async::Loop> loop)
    : timeout_(timeout),
      prompts_(
          std::move(subscribers),
          [](const std::string& id) {
            v1::Notification n;
            n.set_approval_resolved().approval_id = id;
            return n;
          },
          mode, std::move(loop)) {}

bool RemoteApprovalPrompter::asks_a_person() const {
  const auto& subs = prompts_.subscribers();
  // A LocalInteractive prompter needs a local interactive viewer; for other modes one subscriber
  // of whatever kind is enough.
  return prompts_.audience() == Audience::LocalInteractive ? subs.has_local_interactive_viewer() : !subs.is_empty();
}

uint64_t RemoteApprovalPrompter::consent_revision() const { return prompts_.subscribers().revision(); }

dovek_async::Async<void> RemoteApprovalPrompter::wait_until_unavailable() const {
  const auto& subs = prompts_.subscribers();
  // Mirrors asks_a_person: each mode waits on the kind of subscriber that its presence test looks
  // at.
  return prompts_.audience() == Audience::LocalInteractive ? subs.wait_local_change() : subs.wait_detached();
}

dovek_async::Async<ApprovalDecision> RemoteApprovalPrompter::approve(ApprovalRequest request,
                                                                     CancelToken cancel) const {
  // Taken from the request before it is moved or converted, with the prompter's mode filling in
  // for the computer kinds.
  const Audience audience = audience_of(request, prompts_.audience());
  // The request is converted once and captured by value, so the builder does not depend on this
  // frame and can be called with an id chosen later.
  auto build = [protocol = approval_request(request)](const std::string& id) {
    v1::Notification n;
    auto& asked = n.set_approval_requested();
    asked.approval_id = id;
    asked.request = protocol;
    return n;
  };
  auto op = prompts_.ask(std::move(build), audience, timeout_, std::move(cancel));
  auto asked = co_await std::move(op);
  // Only a client's decision approves; every other end denies.
  if (asked.end == prompts::Asked<ApprovalDecision>::End::Answered) co_return *asked.answer;
  co_return ApprovalDecision::Deny;
}

bool InteractiveTurns::delegates() const {
  // Two separate ways in: an interactive turn with a person present, or an unattended inner
  // prompter, which passes whatever the flag says.
  return (interactive_->load(std::memory_order_acquire) && inner_->asks_a_person()) || inner_->unattended();
}

bool InteractiveTurns::asks_a_person() const {
  // Narrower than delegates: an unattended inner prompter may decide, but that is not asking a
  // person.
  return interactive_->load(std::memory_order_acquire) && inner_->asks_a_person();
}

namespace {
// Finishes without waiting, for the case where there is nothing to wait for.
dovek_async::Async<void> at_once() { co_return; }
}  // namespace

dovek_async::Async<void> InteractiveTurns::wait_until_unavailable() const {
  // When requests are not passed on, the prompter is already unavailable, so the caller's wait
  // ends immediately.
  return delegates() ? inner_->wait_until_unavailable() : at_once();
}

dovek_async::Async<ApprovalDecision> InteractiveTurns::approve(ApprovalRequest request, CancelToken cancel) const {
  // The flag is read once, before the request is passed on; a change after that does not withdraw
  // a prompt already handed to the inner prompter.
  if (!delegates()) co_return ApprovalDecision::Deny;
  auto op = inner_->approve(std::move(request), std::move(cancel));
  co_return co_await std::move(op);
}

}  // namespace dovek_app_server::approval
