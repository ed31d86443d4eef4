/*
 * Carries a session from one connection to the next. `run` awaits the first opening, publishes it
 * as ready and stays in `route::run` until that ends. A detach ends the task, while a lost
 * connection goes through `reopen`, whose success starts another round with the new `Opened`. The
 * readiness tells other code where this stands: ready, not yet while reopening, or failed with the
 * text the user also sees as a notice.
 */
#include "dovek-chat/session/recover.h"

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-runtime/root_messaging/open_elsewhere.h"
#include "log/log.h"

namespace dovek_chat::session::recover {

namespace {
constexpr const char* kLogTarget = "dovek_tui::server_session::recover";
}

std::string not_opened_text(std::string_view error) {
  // Where the session is open is what the person can act on.
  if (error.find(dovek_runtime::root_messaging::kSessionOpenElsewhere) != std::string_view::npos)
    return std::string(dovek_runtime::root_messaging::kSessionOpenElsewhere);
  return std::string(kCouldNotOpen);
}

std::string opened_elsewhere_text(std::string_view viewer) {
  std::string_view name = viewer == "Desktop" ? "Desktop" : viewer == "CLI" ? "CLI" : "another viewer";
  return "Session opened in " + std::string(name);
}

dovek_async::Async<std::optional<Opened>> reopen(const std::optional<Reopener>& reopener,
                                                 const ServerSession& session) {
  if (!reopener) co_return std::nullopt;
  // Copied out now, because setting the readiness below replaces the `Ready` that holds them.
  auto held =
      session.ready().with([](const Readiness& r) -> std::optional<std::pair<std::string, std::optional<std::string>>> {
        if (const auto* ready = std::get_if<Ready>(&r)) return std::pair(ready->session_id, ready->viewer_token);
        return std::nullopt;
      });
  if (!held) co_return std::nullopt;
  // What is asked meanwhile (a prompt typed after the loss) waits for the session opened again
  // instead of going to the lost connection and failing there.
  session.ready().set(dovek_chat::session::readiness::NotYet{});
  auto latest = session.settings().latest();
  const auto backend = latest ? latest->backend : dovek_protocol::v1::Backend::Velmora;
  auto op = (*reopener)(held->first, backend, held->second);
  auto opened = co_await std::move(op);
  if (!opened) {
    dovek_log::warn(kLogTarget, "the lost session did not open again", {{"error", opened.error()}});
    co_return std::nullopt;
  }
  co_return std::move(*opened);
}

dovek_async::Async<void> run(Inputs in) {
  auto session = in.state.session;
  const auto& events = session->events();
  auto opening = std::move(in.opening);
  auto first = co_await std::move(opening);
  if (!first) {
    dovek_log::warn(kLogTarget, "Dovek server session did not open", {{"error", first.error()}});
    const std::string told = not_opened_text(first.error());
    events.send(app::event::NoticeText{told});
    session->ready().set(dovek_chat::session::readiness::Failed{told});
    co_return;
  }
  Opened opened = std::move(*first);
  dovek_tui::server_session::Reach reach = in.reach;
  for (;;) {
    // A reach given by an opening stays in force for later rounds whose opening gives none.
    if (opened.reach) reach = *opened.reach;
    session->ready().set(Ready::on(opened.client, opened.info, reach));
    auto op = dovek_chat::session::route::run(std::move(opened.notifications), std::move(opened.buffered), in.state,
                                              opened.client);
    auto end = co_await std::move(op);
    if (auto* detached = std::get_if<dovek_chat::session::route::Detached>(&end)) {
      auto text = opened_elsewhere_text(detached->viewer);
      session->ready().set(dovek_chat::session::readiness::Failed{text});
      session->results().opened_elsewhere();
      events.send(app::event::SuggestionWithdrawn{});
      events.send(app::event::NoticeText{text});
      co_return;
    }
    events.send(app::event::SuggestionWithdrawn{});
    // Comes before the reopening, so a turn's wait does not last as long as that takes.
    session->results().connection_lost();
    auto again_op = reopen(in.reopener, *session);
    auto again = co_await std::move(again_op);
    // One failed reopening ends the task, but after a successful one a later loss is tried again.
    // `reopen` may have left the readiness at not yet, so it must be set to failed here or
    // requests would go on waiting.
    if (!again) {
      events.send(app::event::NoticeText{std::string(kConnectionLost)});
      session->ready().set(dovek_chat::session::readiness::Failed{std::string(kConnectionLost)});
      co_return;
    }
    events.send(app::event::NoticeText{std::string(kOpenAgain)});
    // The lost turn's wait ended with the connection. A turn the daemon still runs comes back
    // as one this client follows, not as its own, whose events would reach no wait.
    session->own_turn(std::nullopt, /*pending=*/false);
    // The round above moved the notifications and buffered events out, so the next one needs a
    // whole new `Opened`.
    opened = std::move(*again);
  }
}

void start(Inputs inputs, const dovek_async::Executor& ex) {
  // Taken before `inputs` is moved into the task, since the abort hook is set on it afterwards.
  auto session = inputs.state.session;
  auto task = dovek_async::spawn(ex, run(std::move(inputs)));
  session->set_task([task] { task.abort(); });
}

}  // namespace dovek_chat::session::recover
