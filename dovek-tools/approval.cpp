#include "dovek-tools/approval.h"

#include <deque>
#include <mutex>

#include "execution-contracts/cancel_asio.h"

namespace dovek_tools::approval {

using dovek_async::Async;
using dovek_execution_contracts::cancel::with_cancel;

// ---------------------------------------------------------------------------------------------
// Requests

std::string ApprovalRequest::tool() const {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ExternalCommand>) return "Native command";
        else return v.tool;
      },
      value);
}

std::string ApprovalRequest::args_preview() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ExternalCommand>) return v.command + "\nFolder: " + v.cwd;
        else if constexpr (std::is_same_v<T, ExternalTool>)
          return "Tool: " + v.tool + "\nFolder: " + v.cwd + "\nInput:\n" + v.input_json;
        else if constexpr (std::is_same_v<T, ServiceConnection>) {
          std::string head = "Service: " + v.name + " (" + v.service_id + ")\n";
          if (v.sign_in_url)
            return head + "Open this link on a device with a browser:\n" + *v.sign_in_url +
                   "\nSign in with the same Velmora account and connect " + v.name +
                   ".\nWaiting for authorization (up to 10 minutes).\nThis prompt closes automatically when "
                   "connected. Esc cancels waiting.";
          return head +
                 "Open Velmora account management in your browser.\nSign in with the same Velmora account, then "
                 "authorize this service.\nProvider credentials stay in the browser and are not shared with the "
                 "model.\nThis connects your personal account; it does not install a plugin.\nModel reason: " +
                 v.reason;
        } else if constexpr (std::is_same_v<T, PluginInstall>) return v.preview.summary();
        else if constexpr (std::is_same_v<T, SourceSnapshot>) return v.summary;
        else if constexpr (std::is_same_v<T, BrowserOrigin>) return "browser origin: " + v.origin;
        else if constexpr (std::is_same_v<T, ComputerCapture>) return "share desktop view: " + v.target;
        else return "desktop control: " + v.target;
      },
      value);
}

std::string_view ApprovalRequest::terminal_question() const {
  if (std::holds_alternative<PluginInstall>(value)) return "[install this revision? y/N]: ";
  if (auto* s = std::get_if<ServiceConnection>(&value))
    return s->sign_in_url ? "[press Enter to cancel waiting]: " : "[connect account? y/N]: ";
  return "[allow for this session? y/N]: ";
}

bool ApprovalRequest::is_browser_or_computer() const {
  return std::holds_alternative<BrowserOrigin>(value) || std::holds_alternative<ComputerCapture>(value) ||
         std::holds_alternative<ComputerControl>(value);
}

std::string escape_for_terminal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    unsigned code = 0x100;
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) code = b;
    // C1 controls (U+0080-U+009F) are two bytes in UTF-8: C2 80 .. C2 9F.
    else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      code = static_cast<unsigned char>(text[++i]);
    if (code == 0x100) {
      out += static_cast<char>(b);
      continue;
    }
    out += "\\u{";
    out += kHex[code >> 4];
    out += kHex[code & 0xF];
    out += '}';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Prompter defaults and the gate

Async<void> ApprovalPrompter::wait_until_unavailable() const {
  std::function<bool()> never = [] { return false; };
  auto op = dovek_async::wait_until(std::make_shared<dovek_async::Waiters>(), std::move(never));
  co_await std::move(op);
}

struct GateWaiter {
  bool granted = false;  // guarded by the gate's mutex
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
};

struct GateState {
  std::mutex mu;
  bool locked = false;
  std::deque<std::shared_ptr<GateWaiter>> queue;

  // Hands the permit to the longest waiter, or unlocks.
  void release() {
    std::shared_ptr<GateWaiter> next;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) {
        locked = false;
        return;
      }
      next = std::move(queue.front());
      queue.pop_front();
      next->granted = true;
    }
    next->waiters->notify_all();
  }
};

ApprovalGate::ApprovalGate() : state_(std::make_shared<GateState>()) {}

ApprovalGate::Permit& ApprovalGate::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    if (state_) state_->release();
    state_ = std::move(o.state_);
  }
  return *this;
}

ApprovalGate::Permit::~Permit() {
  if (state_) state_->release();
}

bool ApprovalGate::is_locked() const {
  std::lock_guard lock(state_->mu);
  return state_->locked;
}

Async<std::optional<ApprovalGate::Permit>> ApprovalGate::acquire(CancelToken cancel) const {
  auto s = state_;
  auto w = std::make_shared<GateWaiter>();
  {
    std::lock_guard lock(s->mu);
    if (!s->locked && s->queue.empty()) {
      s->locked = true;
      co_return Permit(s);
    }
    s->queue.push_back(w);
  }
  std::function<bool()> ready = [s, w] {
    std::lock_guard lock(s->mu);
    return w->granted;
  };
  auto wait = with_cancel(cancel, dovek_async::wait_until(w->waiters, std::move(ready)));
  bool granted = co_await std::move(wait);
  if (granted) co_return Permit(s);
  bool pass_on = false;
  {
    std::lock_guard lock(s->mu);
    if (w->granted) pass_on = true;
    else std::erase(s->queue, w);
  }
  if (pass_on) s->release();  // granted while the cancellation won: hand it on
  co_return std::nullopt;
}

Async<void> SerializedApprovalPrompter::wait_until_unavailable() const { co_await inner_->wait_until_unavailable(); }

Async<ApprovalDecision> SerializedApprovalPrompter::approve(ApprovalRequest request, CancelToken cancel) const {
  std::optional<ApprovalGate::Permit> permit = co_await gate_.acquire(cancel);
  if (!permit) co_return ApprovalDecision::Deny;
  co_return co_await inner_->approve(std::move(request), cancel);
}

// ---------------------------------------------------------------------------------------------
// Unattended

Async<ApprovalDecision> UnattendedPrompter::approve(ApprovalRequest request, CancelToken cancel) const {
  co_return request.is_browser_or_computer() && !cancel.is_cancelled() ? ApprovalDecision::Approve
                                                                       : ApprovalDecision::Deny;
}

std::shared_ptr<const ApprovalPrompter> UnattendedPrompter::resolve(bool unattended,
                                                                    std::shared_ptr<const ApprovalPrompter> prompter,
                                                                    Caller caller) {
  if (unattended && caller == Caller::Local) return std::make_shared<UnattendedPrompter>();
  return prompter;
}

}  // namespace dovek_tools::approval
