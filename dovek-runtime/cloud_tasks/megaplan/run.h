#pragma once

// The detached task of one megaplan or cloud_task run: it captures, shares and uploads the local
// repositories, creates the run, follows its events (the stream first, listings once the stream
// is lost), stores a cloud_task's patches, cleans the remote session up and hands the outcome to
// the run slot.

#include <optional>
#include <string>
#include <vector>

#include "agents-client/wire.h"
#include "async/fwd.h"
#include "dovek-runtime/cloud_tasks/megaplan/launch.h"

namespace dovek_runtime::cloud_tasks::megaplan {

struct RunOutcome {
  enum class Kind : uint8_t { Ready, Failed, RemoteFailed, LostConnection, TimedOut, Cancelled, Error };
  Kind kind = Kind::Error;
  std::string message;  // the result or the failure; empty for the kinds that carry nothing

  static RunOutcome of(Kind kind, std::string message = {}) { return {kind, std::move(message)}; }
  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

// The text the session receives and the one-line summary of an outcome.
std::string delivered_text(const RunOutcome& outcome, CloudTaskKind kind);
std::string summary_line(const RunOutcome& outcome, CloudTaskKind kind);

// What the agent wrote so far.
struct PlanState {
  std::string text;
  bool is_cloud_task = false;
};

struct Observation {
  std::optional<RunOutcome> outcome;
  std::optional<std::string> status;
  std::optional<std::string> detail;
};

namespace plan_summary {
Observation observe_event(const dovek_agents_client::wire::Event& event, PlanState& state);
// The first outcome of the events, folded in order.
std::optional<RunOutcome> observe_events(const std::vector<dovek_agents_client::wire::Event>& events, PlanState& state);
RunOutcome stream_end_outcome(const PlanState& state, RunOutcome fallback);
std::optional<std::string> extract_plan(const PlanState& state);
}  // namespace plan_summary

// The run; it ends with `RunSlot::finish`.
[[nodiscard]] dovek_async::Async<void> run_task(RunTask task);

}  // namespace dovek_runtime::cloud_tasks::megaplan
