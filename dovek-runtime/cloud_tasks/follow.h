#pragma once

// Following a cloud run's remote session to its outcome, for megaplan, cloud_task and megareview:
// a listing of the events so far and the event stream, then, when the stream is lost, up to three
// listings two seconds apart. What the events mean, what a stop yields and what is logged are the
// command's own, given in a `Follow`. For .cpp files.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "agents-client/error.h"
#include "agents-client/rest_client.h"
#include "agents-client/wire.h"
#include "async/awaitable.h"
#include "dovek-runtime/cloud_tasks/event_reader.h"
#include "dovek-runtime/cloud_tasks/race.h"
#include "dovek-runtime/cloud_tasks/remote_run.h"

namespace dovek_runtime::cloud_tasks::remote_run {

// A warning with the failure's error and the session; none when its message is empty.
struct Warning {
  std::string_view target;
  std::string_view message;
};

template <class Outcome, class State>
struct Follow {
  // The first listing comes before the stream opens; else after it, and only when it opened.
  bool list_first = false;
  // Each listing races the run's cancellation and deadline; else it runs to its end.
  bool race_listings = true;
  std::function<State()> fresh;
  // Each folds one event into the state; an outcome ends the run. `listed` for the events of a
  // listing, `streamed` for those of the stream.
  std::function<std::optional<Outcome>(const dovek_agents_client::wire::Event&, State&)> listed;
  std::function<std::optional<Outcome>(const dovek_agents_client::wire::Event&, State&)> streamed;
  // When the cancellation or the deadline wins; the state folded so far, where there is one.
  std::function<Outcome(race::Won, const State*)> stopped;
  // When the stream ends or fails; none goes on to the recovery.
  std::function<std::optional<Outcome>(const State&)> ended;
  Outcome lost;  // when the recovery's listings decided nothing
  Warning open_failed, first_listing_failed, stream_failed, listing_failed;
};

// The session's events so far; with `raced`, unless the cancellation or the deadline comes first.
[[nodiscard]] dovek_async::Async<
    race::Raced<std::expected<dovek_agents_client::wire::EventList, dovek_agents_client::error::AgentsError>>>
list_events(const Remote& remote, bool raced);

void warn(const Warning& warning, const dovek_agents_client::error::AgentsError& error, const Remote& remote);

namespace follow_detail {

// The first listing folded into `state`: an outcome when it (or a stop) decides the run.
template <class Outcome, class State>
dovek_async::Async<std::optional<Outcome>> first_listing(const Remote& remote, const Follow<Outcome, State>& how,
                                                         State& state) {
  auto listing = list_events(remote, how.race_listings);
  auto listed = co_await std::move(listing);
  if (listed.won != race::Won::Done) co_return how.stopped(listed.won, nullptr);
  if (!*listed.value) {
    warn(how.first_listing_failed, listed.value->error(), remote);
    co_return std::nullopt;
  }
  for (const auto& event : (*listed.value)->data) {
    if (auto outcome = how.listed(event, state)) co_return outcome;
  }
  co_return std::nullopt;
}

// After the stream is lost: each listing holds the session's events from the first, so each is
// folded on its own, never into the state of another.
template <class Outcome, class State>
dovek_async::Async<Outcome> recover(const Remote& remote, const Follow<Outcome, State>& how) {
  State last = how.fresh();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto pausing = race::pause(std::chrono::seconds(2), remote.cancel, remote.deadline);
    if (auto won = co_await std::move(pausing); won != race::Won::Done) co_return how.stopped(won, &last);
    auto listing = list_events(remote, how.race_listings);
    auto listed = co_await std::move(listing);
    if (listed.won != race::Won::Done) co_return how.stopped(listed.won, &last);
    if (!*listed.value) {
      warn(how.listing_failed, listed.value->error(), remote);
      continue;
    }
    State fresh = how.fresh();
    for (const auto& event : (*listed.value)->data) {
      if (auto outcome = how.listed(event, fresh)) co_return std::move(*outcome);
    }
    last = std::move(fresh);
  }
  co_return how.lost;
}

}  // namespace follow_detail

template <class Outcome, class State>
[[nodiscard]] dovek_async::Async<Outcome> follow(const Remote& remote, const Follow<Outcome, State>& how) {
  State state = how.fresh();
  if (how.list_first) {
    auto listing = follow_detail::first_listing(remote, how, state);
    if (auto outcome = co_await std::move(listing)) co_return std::move(*outcome);
  }
  {
    // One stop for the stream's whole life: it also ends a read that waits.
    auto stream_stop = std::make_shared<std::stop_source>();
    auto opening = race::blocking(
        remote.pool, remote.cancel, remote.deadline, *stream_stop,
        [&](std::stop_token token) { return remote.client.stream_events(remote.token, remote.session, token); });
    auto opened = co_await std::move(opening);
    if (opened.won != race::Won::Done) co_return how.stopped(opened.won, nullptr);
    if (!*opened.value) {
      warn(how.open_failed, opened.value->error(), remote);
    } else {
      auto ex = co_await dovek_async::current_executor();
      EventReader reader(ex, std::move(**opened.value), stream_stop);
      if (!how.list_first) {
        auto listing = follow_detail::first_listing(remote, how, state);
        if (auto outcome = co_await std::move(listing)) co_return std::move(*outcome);
      }
      for (;;) {
        auto reading = reader.next(remote.cancel, remote.deadline);
        auto read = co_await std::move(reading);
        if (read.won != race::Won::Done) co_return how.stopped(read.won, &state);
        auto& item = *read.value;
        if (!item || !*item) {
          if (item) warn(how.stream_failed, item->error(), remote);
          if (auto outcome = how.ended(std::as_const(state))) co_return std::move(*outcome);
          break;
        }
        if (auto outcome = how.streamed(**item, state)) co_return std::move(*outcome);
      }
    }
  }
  auto recovering = follow_detail::recover(remote, how);
  co_return co_await std::move(recovering);
}

}  // namespace dovek_runtime::cloud_tasks::remote_run
