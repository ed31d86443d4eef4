#include "dovek-chat/app/composer/live_wait.h"

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/readiness.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/hosting/host_signal.h"

namespace dovek_chat::app::composer::live_wait {

namespace {

// Stands in for a terminal whose input has ended.
dovek_async::Async<void> never() {
  auto ex_op = dovek_async::current_executor();
  dovek_async::Wakeup w(co_await std::move(ex_op));
  auto op = w.wait();
  co_await std::move(op);
}

}  // namespace

dovek_async::Async<Woken> next(std::shared_ptr<hosting::host_signal::Signal> signal,
                               composer::terminal_input::TerminalInput& input, event::AppEventReceiver& events) {
  Woken woken;
  auto terminal_op = input.ended() ? never() : dovek_async::into(input.next(), woken.term);
  // The events' wait takes nothing: an event that comes as another wins stays queued.
  auto op = dovek_async::first_of(hosting::host_signal::raised(std::move(signal)), std::move(terminal_op),
                                  dovek_async::until_ready(events.readiness()));
  if (co_await std::move(op) == 2) woken.app.emplace(events.try_recv());
  co_return woken;
}

}  // namespace dovek_chat::app::composer::live_wait
