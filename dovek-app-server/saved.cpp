#include "dovek-app-server/saved.h"

#include <utility>

#include "async/awaitable.h"
#include "async/waiters.h"
#include "session-store/writer.h"

namespace dovek_app_server::saved {

Binding::Binding(std::string session_id, std::filesystem::path transcript, std::filesystem::path cwd)
    : session_id_(std::move(session_id)),
      transcript_(std::move(transcript)),
      cwd_(std::move(cwd)),
      waiters_(std::make_shared<dovek_async::Waiters>()) {}

Binding::~Binding() = default;

std::optional<Bound> Binding::value() const {
  auto held = value_.load();
  if (!held) return std::nullopt;
  return *held;
}

void Binding::set(std::optional<Bound> bound) const {
  value_.store(bound ? std::make_shared<const Bound>(std::move(*bound)) : nullptr);
  waiters_->notify_all();
}

dovek_async::Async<void> Binding::wait_until(std::function<bool(const std::optional<Bound>&)> ready) const {
  auto op = dovek_async::wait_until(waiters_, [this, ready = std::move(ready)] { return ready(value()); });
  co_await std::move(op);
}

std::shared_ptr<const Binding> publish_bound(const dovek_session_store::writer::SessionWriter& writer) {
  return std::make_shared<const Binding>(writer.session_id(), writer.path(), writer.cwd());
}

}  // namespace dovek_app_server::saved
