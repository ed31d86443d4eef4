/*
 * Turns approval requests into prompt text and lets prompts through one at a time.
 * SerializedApprovalPrompter takes a permit from the gate, asks the inner prompter, and gives the
 * permit back when the coroutine's local is destroyed, which passes it to the longest waiter. The
 * gate and its permits share ownership of the queue state, so a permit can still be released after
 * the gate is gone. With the unattended prompter nobody is asked: the kind of request and the
 * cancel token decide.
 */
#include "dovek-tools/approval.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <random>

#include "async/published.h"
#include "async/waiters.h"

#include "execution-contracts/cancel_asio.h"

namespace dovek_tools::approval {

using dovek_async::Async;
using dovek_execution_contracts::cancel::with_cancel;

// ---------------------------------------------------------------------------------------------
// Requests

std::string ApprovalRequest::tool() const {
  // Every alternative except ExternalCommand must have a `tool` member; a new one without it does
  // not compile.
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ExternalCommand>) return "Native command";
        else return v.tool;
      },
      value);
}

std::string ApprovalRequest::args_preview() const {
  // The last branch takes whatever the earlier ones did not match, so a new alternative that has a
  // `target` would be shown as desktop control unless it gets a branch of its own.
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
  // Makes the same sign_in_url test as args_preview, so the question fits the text above it: with
  // a link the prompt is already waiting, without one it still asks for consent.
  if (auto* s = std::get_if<ServiceConnection>(&value))
    return s->sign_in_url ? "[press Enter to cancel waiting]: " : "[connect account? y/N]: ";
  return "[allow for this session? y/N]: ";
}

// UnattendedPrompter approves exactly the kinds listed here, so adding one also lets it through
// without a prompt.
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
    // 0x100 is above any byte value and so means that there is nothing to escape.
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
  // The condition is never true and nobody else holds this waiter list, so the wait does not
  // finish by itself.
  std::function<bool()> never = [] { return false; };
  auto op = dovek_async::wait_until(std::make_shared<dovek_async::Waiters>(), std::move(never));
  co_await std::move(op);
}

// Whoever holds the permit and who waits for it, published whole: each grant, wait, release and
// give-up replaces it in one atomic step, so that the gate serves prompts from any loop or thread
// without a lock. A waiter is told it was granted after the step that took it off the queue.
struct GateWaiter {
  std::atomic<bool> granted{false};
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
};

struct GateQueue {
  // Whenever someone is waiting, locked is true: joining the queue requires a held gate, and only
  // an empty queue unlocks it.
  bool locked = false;
  std::deque<std::shared_ptr<GateWaiter>> waiting;
};

struct GateState {
  dovek_async::Published<GateQueue> queue{std::make_shared<const GateQueue>()};

  // Hands the permit to the longest waiter, or unlocks.
  void release() {
    std::shared_ptr<GateWaiter> next;
    dovek_async::change_published(queue, [&next](GateQueue& q) {
      // Cleared at the start of the step, so that if the step is run again no waiter picked by an
      // earlier run is left behind.
      next.reset();
      if (q.waiting.empty()) {
        q.locked = false;
      } else {
        // locked stays true during the handover, so a newcomer cannot slip in ahead of the chosen
        // waiter.
        next = std::move(q.waiting.front());
        q.waiting.pop_front();
      }
      return true;
    });
    if (!next) return;
    // The flag must be set before the wake-up. A waiter woken first could find it still false and
    // go back to sleep with no further notification coming.
    next->granted.store(true);
    next->waiters->notify_all();
  }
};

ApprovalGate::ApprovalGate() : state_(std::make_shared<GateState>()) {}

ApprovalGate::Permit& ApprovalGate::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // The permit held so far is released before the other is taken over. The move leaves the
    // source empty, so its destructor does not release the same permit again; the self-assignment
    // check avoids releasing a permit that is still held.
    if (state_) state_->release();
    state_ = std::move(o.state_);
  }
  return *this;
}

ApprovalGate::Permit::~Permit() {
  if (state_) state_->release();
}

// A snapshot: another thread may take or release the gate before the caller acts on the answer.
bool ApprovalGate::is_locked() const { return state_->queue.load()->locked; }

namespace {

// An even draw from this thread's random source.
bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

}  // namespace

Async<std::optional<ApprovalGate::Permit>> ApprovalGate::acquire(CancelToken cancel) const {
  // A token already cancelled and a free gate are ready at the same moment: either wins, by an
  // even draw. (With the gate held, the cancellation is the only one ready and wins below.)
  if (cancel.is_cancelled() && coin_flip()) co_return std::nullopt;
  auto s = state_;
  auto w = std::make_shared<GateWaiter>();
  bool took = false;
  // Taking the gate and joining the queue are one step. If they were separate, a release in
  // between could find no waiter and unlock, leaving this one queued with nobody to wake it.
  dovek_async::change_published(s->queue, [&took, &w](GateQueue& q) {
    took = !q.locked && q.waiting.empty();
    if (took) q.locked = true;
    else q.waiting.push_back(w);
    return true;
  });
  if (took) co_return Permit(s);
  // Captures the waiter by value, so the flag lives as long as the condition that reads it.
  std::function<bool()> ready = [w] { return w->granted.load(); };
  auto wait = with_cancel(cancel, dovek_async::wait_until(w->waiters, std::move(ready)));
  bool granted = co_await std::move(wait);
  if (granted) co_return Permit(s);
  // Still queued: it leaves. Taken off by a release meanwhile: the permit is its, to hand on.
  bool queued = false;
  dovek_async::change_published(s->queue, [&queued, &w](GateQueue& q) {
    auto it = std::find(q.waiting.begin(), q.waiting.end(), w);
    queued = it != q.waiting.end();
    if (queued) q.waiting.erase(it);
    return queued;
  });
  // A release had already chosen this waiter when the cancellation won. If A hands over to B just
  // as B gives up, B must pass the permit on to C; otherwise the gate would stay locked for good.
  if (!queued) s->release();
  co_return std::nullopt;
}

Async<void> SerializedApprovalPrompter::wait_until_unavailable() const { co_await inner_->wait_until_unavailable(); }

Async<ApprovalDecision> SerializedApprovalPrompter::approve(ApprovalRequest request, CancelToken cancel) const {
  // The permit lives until the inner prompter has answered, which keeps a second prompt from
  // appearing meanwhile. A cancellation while queued denies the request without reaching the inner
  // prompter.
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
  // Both conditions are needed: a caller that is not local keeps the prompter it was given, even
  // in unattended mode.
  if (unattended && caller == Caller::Local) return std::make_shared<UnattendedPrompter>();
  return prompter;
}

}  // namespace dovek_tools::approval
