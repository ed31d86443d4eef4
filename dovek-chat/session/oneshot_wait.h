#pragma once

// The awaiting half of the one-shot channel, for the sources that wait on one.

#include "async/awaitable.h"
#include "dovek-chat/session/oneshot.h"

namespace dovek_tui::server_session::oneshot {

template <class T>
dovek_async::Async<std::optional<T>> Receiver<T>::recv() {
  if (!s_) co_return std::nullopt;
  auto s = s_;
  co_await s->settled();
  std::lock_guard lock(s->mu);
  auto& slot = static_cast<detail::State<T>&>(*s).value;
  auto v = std::move(slot);
  slot.reset();
  co_return v;
}

}  // namespace dovek_tui::server_session::oneshot
