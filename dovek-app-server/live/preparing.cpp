#include "dovek-app-server/live/preparing.h"

#include <utility>

namespace dovek_app_server::live::next {

namespace v1 = dovek_protocol::v1;
using dovek_execution_contracts::cancel::CancelToken;

Preparing::Preparing(const Preparations* owner, std::string input_id, CancelToken cancel, std::function<void()> on_idle)
    : owner_(owner), input_id_(std::move(input_id)), cancel_(std::move(cancel)), on_idle_(std::move(on_idle)) {}

Preparing::Preparing(Preparing&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      input_id_(std::move(other.input_id_)),
      cancel_(other.cancel_),
      on_idle_(std::move(other.on_idle_)) {}

Preparing::~Preparing() {
  if (owner_) owner_->end(input_id_, on_idle_);
}

std::expected<Preparing, v1::Error> Preparations::begin(std::string input_id, std::function<void()> on_idle) const {
  std::lock_guard lock(mu_);
  if (closed() || preparing_.contains(input_id))
    return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kSessionClosed});
  CancelToken cancel;
  preparing_.emplace(input_id, cancel);
  return Preparing(this, std::move(input_id), std::move(cancel), std::move(on_idle));
}

void Preparations::end(const std::string& input_id, const std::function<void()>& on_idle) const {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    preparing_.erase(input_id);
    idle = preparing_.empty();
  }
  if (idle && on_idle) on_idle();
}

bool Preparations::interrupt(std::optional<std::string_view> input_id) const {
  std::lock_guard lock(mu_);
  bool any = false;
  for (const auto& [id, cancel] : preparing_) {
    if (input_id && id != *input_id) continue;
    cancel.cancel();
    any = true;
  }
  return any;
}

bool Preparations::can_start() const {
  std::lock_guard lock(mu_);
  return preparing_.empty() && !closed();
}

void Preparations::close() const {
  closed_.store(true, std::memory_order_release);
  (void)interrupt(std::nullopt);
}

}  // namespace dovek_app_server::live::next
