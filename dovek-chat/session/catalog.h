#pragma once

// One source's catalog for the agents stage: the sessions live on its server and one page of its
// saved sessions, each fetched within a time bound so that a dead server only leaves its half
// absent.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/session/sessions.h"
#include "dovek-chat/session/state.h"
#include "dovek-client/client.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/stage/stage.h"

namespace dovek_chat::session::catalog {

// A place that serves sessions, with a client for it.
struct Source {
  dovek_tui::server_session::Reach reach;
  dovek_client::SessionClient client;
};

// The places besides the current connection that serve sessions.
using Discover = std::function<dovek_async::Async<std::vector<Source>>()>;

struct Snapshot {
  dovek_tui::server_session::Reach source;
  // The page request of this source in the pass; none for a source the stage does not know yet.
  std::optional<dovek_tui::stage::PageRequest> request;
  // Absent when they could not be fetched in time.
  std::optional<std::vector<dovek_protocol::v1::LiveSessionSummary>> live;
  // Whether a page of saved sessions was asked for, and the page when it came in time.
  bool page_wanted = false;
  std::optional<dovek_chat::session::sessions::Page> page;
};

inline constexpr std::chrono::seconds kFetchTimeout{3};

// Never fails: a half that fails or runs out of `timeout` is absent.
[[nodiscard]] dovek_async::Async<Snapshot> snapshot(Source source, std::vector<dovek_tui::stage::PageRequest> requests,
                                                    std::chrono::steady_clock::duration timeout = kFetchTimeout);

// The stage's view of a snapshot: a source without its live sessions is unreachable, a wanted
// page that did not come is a failed page.
dovek_tui::stage::CatalogSource catalog_source(const Snapshot& snapshot);

}  // namespace dovek_chat::session::catalog
