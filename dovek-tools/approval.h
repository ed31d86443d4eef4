#pragma once

// Asking a person for consent: the requests, the prompter interface, the gate that lets one
// prompt at a time reach the person, and the prompters of terminal and unattended runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/fwd.h"
#include "dovek-tools/plugin_management.h"
#include "execution-contracts/cancel.h"
#include "execution-contracts/outcome.h"

namespace dovek_tools::approval {

using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::outcome::ApprovalDecision;

struct ApprovalRequest {
  struct ExternalCommand {
    std::string command, cwd;
  };
  struct ExternalTool {
    std::string tool, cwd, input_json;
  };
  struct ServiceConnection {
    std::string tool, service_id, name, reason;
    std::optional<std::string> sign_in_url;
  };
  struct PluginInstall {
    std::string tool;
    plugin_management::PluginInstallPreview preview;
  };
  struct SourceSnapshot {
    std::string tool, summary;
  };
  struct BrowserOrigin {
    std::string tool, server, origin, reason;
  };
  struct ComputerCapture {
    std::string tool, target;
  };
  struct ComputerControl {
    std::string tool, target;
  };
  std::variant<ExternalCommand, ExternalTool, ServiceConnection, PluginInstall, SourceSnapshot, BrowserOrigin,
               ComputerCapture, ComputerControl>
      value;

  // The name of the tool that asks; "Native command" for an external command.
  std::string tool() const;
  // The request as plain text for a person (no trailing line break).
  std::string args_preview() const;
  // The question asked on a terminal, e.g. "[allow for this session? y/N]: ".
  std::string_view terminal_question() const;
  // Browser origin, desktop view and desktop control: the kinds unattended runs may approve.
  bool is_browser_or_computer() const;
};

class ApprovalPrompter {
 public:
  virtual ~ApprovalPrompter() = default;
  // Whether the prompter stands for a session with nobody present.
  virtual bool unattended() const { return false; }
  // Text to give instead of asking, when this prompter cannot ask for this request.
  virtual std::optional<std::string> denial_message(const ApprovalRequest&) const { return std::nullopt; }
  // Whether approve would reach a person now.
  virtual bool asks_a_person() const { return true; }
  // Changes when the people able to answer change.
  virtual uint64_t consent_revision() const { return 0; }
  // Completes when nobody can answer any more. Default: never.
  virtual dovek_async::Async<void> wait_until_unavailable() const;
  virtual dovek_async::Async<ApprovalDecision> approve(ApprovalRequest request, CancelToken cancel) const = 0;
};

struct GateState;

// An asynchronous lock with one permit, served in the order it was asked for. Copies share it.
class ApprovalGate {
 public:
  ApprovalGate();

  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<GateState> s) : state_(std::move(s)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept;
    ~Permit();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    std::shared_ptr<GateState> state_;
  };

  // The permit, or nothing when the token is cancelled first.
  dovek_async::Async<std::optional<Permit>> acquire(CancelToken cancel) const;
  bool is_locked() const;

 private:
  std::shared_ptr<GateState> state_;
};

// Lets one prompt of the session reach the person at a time.
class SerializedApprovalPrompter final : public ApprovalPrompter {
 public:
  SerializedApprovalPrompter(std::shared_ptr<const ApprovalPrompter> inner, ApprovalGate gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  bool unattended() const override { return inner_->unattended(); }
  std::optional<std::string> denial_message(const ApprovalRequest& r) const override {
    return inner_->denial_message(r);
  }
  bool asks_a_person() const override { return inner_->asks_a_person(); }
  uint64_t consent_revision() const override { return inner_->consent_revision(); }
  dovek_async::Async<void> wait_until_unavailable() const override;
  dovek_async::Async<ApprovalDecision> approve(ApprovalRequest request, CancelToken cancel) const override;

 private:
  std::shared_ptr<const ApprovalPrompter> inner_;
  ApprovalGate gate_;
};

// Asks on the terminal: the preview and the question on standard error, one answer line from
// standard input. Anything but "y" or "yes" denies.
class StdinPrompter final : public ApprovalPrompter {
 public:
  // Standard input and standard error.
  StdinPrompter();
  // Another terminal (tests drive a pseudo-terminal through it).
  StdinPrompter(int in_fd, int err_fd);
  ~StdinPrompter() override;

  std::optional<std::string> denial_message(const ApprovalRequest& r) const override;
  dovek_async::Async<ApprovalDecision> approve(ApprovalRequest request, CancelToken cancel) const override;

  struct Io;

 private:
  std::shared_ptr<Io> io_;
};

inline constexpr std::string_view kBrowserConsentText =
    "(approval unavailable: noninteractive input cannot request browser-origin consent; run this browser action in "
    "an interactive Velmora session and approve the origin there. For nested exec, return the action to its "
    "interactive parent; --trust-workspace does not grant browser consent.)";
inline constexpr std::string_view kUnattendedText =
    "(approval unavailable: unattended sessions only authorize browser origins and computer capture/control)";

// A session with nobody present: approves only browser-origin and desktop requests.
class UnattendedPrompter final : public ApprovalPrompter {
 public:
  // Who asks for an unattended run. Only the local user may: a remote client's request for
  // unattended mode gets the prompter it would have had.
  enum class Caller : uint8_t { Local, Remote };

  bool unattended() const override { return true; }
  std::optional<std::string> denial_message(const ApprovalRequest&) const override {
    return std::string(kUnattendedText);
  }
  bool asks_a_person() const override { return false; }
  dovek_async::Async<ApprovalDecision> approve(ApprovalRequest request, CancelToken cancel) const override;

  // With `unattended` set by a local caller, a new UnattendedPrompter; otherwise `prompter`.
  static std::shared_ptr<const ApprovalPrompter> resolve(bool unattended,
                                                         std::shared_ptr<const ApprovalPrompter> prompter,
                                                         Caller caller = Caller::Local);
};

// Escapes what a terminal would interpret in model-influenced text: control characters other
// than line feed and tab become visible escapes.
std::string escape_for_terminal(std::string_view text);

}  // namespace dovek_tools::approval
