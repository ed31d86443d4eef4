/*
 * Carries one claimed run from its local sources to the text delivered to the session. run_task
 * wraps run_body, which captures and uploads the sources, creates the remote run, follows its
 * events and ends the session. While following, observe_event folds each event into a PlanState,
 * and the first outcome it yields ends the phase. A cloud_task then also fetches its run record.
 * Failures become RunOutcome values instead of exceptions, and whatever the result, run_task frees
 * the slot with it.
 */
#include "dovek-runtime/cloud_tasks/megaplan/run.h"

#include <chrono>
#include <stop_token>
#include <utility>

#include "agents-client/rest_client.h"
#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-auth/error.h"
#include "dovek-runtime/cloud_tasks/agents_error.h"
#include "dovek-runtime/cloud_tasks/follow.h"
#include "dovek-runtime/cloud_tasks/megaplan/artifacts.h"
#include "dovek-runtime/cloud_tasks/race.h"
#include "dovek-runtime/cloud_tasks/remote_run.h"
#include "dovek-runtime/cloud_tasks/result_envelope.h"
#include "dovek-runtime/cloud_tasks/source_snapshot.h"
#include "log/log.h"
#include "text/utf8.h"
#include "velmora-source-snapshot/snapshot.h"

namespace dovek_runtime::cloud_tasks::megaplan {

using dovek_agents_client::client::ManagedAgentsClient;
using dovek_agents_client::error::AgentsError;
using dovek_agents_client::wire::Event;
using Kind = RunOutcome::Kind;

namespace {
constexpr std::string_view kTarget = "dovek_runtime::cloud_tasks::megaplan";
// Used for a failed stream alone; the other log lines here go under kTarget.
constexpr std::string_view kRunTarget = "dovek_runtime::cloud_tasks::megaplan::run";
}  // namespace

// Lost, timed-out and cancelled outcomes are made without a message, so their wording is supplied
// here. The other kinds bring their own: the plan or answer for Ready, the reason for a failure.
std::string delivered_text(const RunOutcome& outcome, CloudTaskKind kind) {
  std::string name(display(kind));
  switch (outcome.kind) {
    case Kind::LostConnection:
      return name + ": lost connection to the cloud task.";
    case Kind::TimedOut:
      return name + ": timed out waiting for the result.";
    case Kind::Cancelled:
      return name + ": cancelled.";
    default:
      return outcome.message;
  }
}

std::string summary_line(const RunOutcome& outcome, CloudTaskKind kind) {
  // Ready is handled first because delivered_text would put the whole plan into this one line.
  if (outcome.kind == Kind::Ready) return "\u2022 " + std::string(display(kind)) + ": remote result ready.";
  return "\u2022 " + delivered_text(outcome, kind);
}

namespace plan_summary {

// A cloud_task's answer is all the text it wrote. A megaplan counts only what stands inside the
// proposed_plan tags, so talk around the block is not delivered, and text without a block is no
// plan.
std::optional<std::string> extract_plan(const PlanState& state) {
  std::string_view text = dovek_text::trim_white_space(state.text);
  if (state.is_cloud_task) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  auto block = result_envelope::tagged_block(text, "<proposed_plan>", "</proposed_plan>");
  if (!block) return std::nullopt;
  std::string_view plan = *block;
  // Removes just the line break after the opening tag: "\nA\n" becomes "A\n". Further blank lines
  // and indentation belong to the plan.
  if (plan.starts_with('\n')) plan.remove_prefix(1);
  // A block of nothing but white space counts as no plan, so the run is not reported as ready with
  // an empty result.
  if (dovek_text::trim_white_space(plan).empty()) return std::nullopt;
  return std::string(plan);
}

// Message text is added to the state and reports nothing by itself. Other events give a status, a
// detail or an outcome, and only an outcome ends the run. The state must therefore see the
// messages before the idle event that judges them.
Observation observe_event(const Event& event, PlanState& state) {
  const std::string label = state.is_cloud_task ? "cloud_task" : "megaplan";
  Observation seen;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Event::AgentMessage>) {
          // Pieces are joined with no separator, so " Done" and " it. " read " Done it. " until
          // extract_plan trims them.
          for (const auto& block : e.content) {
            if (const auto* text = std::get_if<dovek_agents_client::wire::ContentBlock::Text>(&block.value))
              state.text += text->text;
          }
        } else if constexpr (std::is_same_v<T, Event::AgentToolUse>) {
          seen.status = label + ": using " + e.tool;
        } else if constexpr (std::is_same_v<T, Event::SessionStatusRunning>) {
          seen.status = label + ": working";
        } else if constexpr (std::is_same_v<T, Event::SessionStatusIdle>) {
          // A plan already written wins over the stop reason: a planner that ran out of tokens
          // after closing its block still counts as ready.
          if (auto plan = extract_plan(state)) {
            seen.outcome = RunOutcome::of(Kind::Ready, std::move(*plan));
            // Leaves the visitor, not observe_event; the outcome is returned from seen below.
            return;
          }
          using SK = dovek_agents_client::wire::StopReason::Kind;
          // A missing reason stays empty and equals none of the kinds compared below, so it gets
          // the general text, as does a reason not named here.
          std::optional<SK> reason;
          if (e.stop_reason) reason = e.stop_reason->kind();
          std::string why;
          if (reason == SK::MaxTokens) why = "the planner ran out of tokens";
          else if (reason == SK::Interrupted) why = "the planner was interrupted";
          else if (reason == SK::Error) why = "the remote planner hit an error";
          seen.outcome = RunOutcome::of(Kind::Failed,
                                        why.empty() ? "megaplan: the remote planner finished without producing a plan."
                                                    : "megaplan: " + why + " before producing a plan.");
        } else if constexpr (std::is_same_v<T, Event::SessionStatusTerminated>) {
          // Termination fails the run even if the state already holds a complete plan;
          // extract_plan is not asked.
          seen.outcome = RunOutcome::of(Kind::RemoteFailed, label + ": remote task failed: " + e.error.message);
        } else if constexpr (std::is_same_v<T, Event::SessionError>) {
          // Sets no outcome, because the session may go on after this event.
          seen.detail = label + ": remote error (continuing): " + e.error.message;
        }
      },
      event.value);
  return seen;
}

std::optional<RunOutcome> observe_events(const std::vector<Event>& events, PlanState& state) {
  for (const auto& event : events) {
    auto seen = observe_event(event, state);
    // Events after the deciding one are not folded into the state.
    if (seen.outcome) return seen.outcome;
  }
  return std::nullopt;
}

// For a stream that ends without an idle event: a plan that arrived in full is still delivered,
// and the fallback is used otherwise.
RunOutcome stream_end_outcome(const PlanState& state, RunOutcome fallback) {
  if (auto plan = extract_plan(state)) return RunOutcome::of(Kind::Ready, std::move(*plan));
  return fallback;
}

}  // namespace plan_summary

namespace {

// The checks run from the most specific to the most general. An expired login gets advice, and a
// message from the service is passed on to the user while the log receives just its status. A
// service error with a blank message falls through to the general text, with its details in the
// log.
std::string map_create_error(const AgentsError& error) {
  if (error.is_token_expired()) return "Cloud task: authentication expired; run `velmora login` and retry.";
  if (const auto* api = error.get<AgentsError::Api>(); api && !dovek_text::trim_white_space(api->message).empty()) {
    dovek_log::warn(kTarget, "megaplan: create_run rejected", {{"status", std::to_string(api->status)}});
    return "Cloud task: " + api->message;
  }
  dovek_log::warn(kTarget, "megaplan: create_run failed", {{"error", error.to_string()}});
  return "Could not start the cloud task (see the newest log in ~/.velmora/logs/).";
}

// Everything a run keeps while it follows its remote session.
using remote_run::Remote;

// A cancelled run gives up its text, but one that timed out may still deliver a plan found in the
// text so far. The state is null when there is no text to look at.
RunOutcome when_stopped(race::Won won, const PlanState* state) {
  if (won == race::Won::Cancelled) return RunOutcome::of(Kind::Cancelled);
  RunOutcome timed_out = RunOutcome::of(Kind::TimedOut);
  return state ? plan_summary::stream_end_outcome(*state, timed_out) : timed_out;
}

// The events phase: the stream with an initial listing, then the recovery when it is lost.
dovek_async::Async<RunOutcome> follow_events(const RunTask& task, const Remote& remote) {
  const bool is_cloud_task = task.run.kind == CloudTaskKind::CloudTask;
  const remote_run::Follow<RunOutcome, PlanState> how{
      .list_first = false,
      .race_listings = true,
      .fresh = [is_cloud_task] { return PlanState{.text = {}, .is_cloud_task = is_cloud_task}; },
      .listed = [](const Event& event, PlanState& state) { return plan_summary::observe_event(event, state).outcome; },
      .streamed =
          [&task](const Event& event, PlanState& state) {
            // Unlike a listed event, a streamed one also updates what the user sees. The status is
            // written before the outcome is handed back.
            auto seen = plan_summary::observe_event(event, state);
            if (seen.status) task.slot->set_status(task.run, std::move(*seen.status));
            if (seen.detail) {
              auto current = task.slot->status();
              // By now the slot may hold another run. Both the task id and the fence token must
              // match, or this run's error would appear on that run's status.
              if (current && current->task_id == task.run.task_id && current->fence_token == task.run.fence_token) {
                current->detail = std::move(seen.detail);
                task.slot->shared().changed(std::move(*current));
              }
            }
            return std::move(seen.outcome);
          },
      .stopped = when_stopped,
      .ended = [](const PlanState& state) -> std::optional<RunOutcome> {
        // Without a plan the end of the stream settles nothing, so no outcome is given and the
        // following is not finished here.
        if (auto plan = plan_summary::extract_plan(state)) return RunOutcome::of(Kind::Ready, std::move(*plan));
        return std::nullopt;
      },
      .lost = RunOutcome::of(Kind::LostConnection),
      .open_failed = {.target = kTarget, .message = "megaplan: stream open failed"},
      .first_listing_failed = {.target = kTarget, .message = "megaplan: initial snapshot failed"},
      .stream_failed = {.target = kRunTarget, .message = "megaplan: stream failed"},
      .listing_failed = {.target = kTarget, .message = "megaplan: snapshot fetch failed"},
  };
  auto following = remote_run::follow(remote, how);
  co_return co_await std::move(following);
}

// These three are reached without the session itself reporting that it went idle or terminated, so
// it may still be working and has to be told to stop.
bool needs_interrupt(const RunOutcome& outcome) {
  return outcome.kind == Kind::LostConnection || outcome.kind == Kind::TimedOut || outcome.kind == Kind::Cancelled;
}

// The steps run from local to remote. Until the run is created, a failure can simply return, as
// there is no session to end; after that, the normal path leads through remote_run::end.
dovek_async::Async<RunOutcome> run_body(const RunTask& task) {
  const Shared& shared = task.slot->shared();
  const dovek_async::Executor pool = *shared.blocking;
  const CloudTaskKind kind = task.run.kind;
  const std::string name(display(kind));
  const CancelToken& cancel = task.run.cancel;
  auto client = service_client(task.base_url);
  if (!client) co_return RunOutcome::of(Kind::Error, "megaplan: invalid managed-agents URL: " + client.error());
  // 3300 seconds are 55 minutes and 1500 are 25. The clock starts before the capture, so time
  // spent on capturing, confirming and uploading is taken from what remains for following the
  // session and fetching the record.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kind == CloudTaskKind::CloudTask ? 3300 : 1500);
  task.slot->set_status(task.run, name + ": provisioning cloud task");

  std::vector<source_snapshot::PreparedSource> sources;
  for (const auto& local : task.local_sources) {
    auto capturing = race::cancellable(velmora_source_snapshot::capture_working_tree(local.path, local.untracked,
                                                                                     /*include_base=*/false, pool),
                                       cancel);
    auto captured = co_await std::move(capturing);
    // The result has two layers: an empty outer one means the run was cancelled, an inner error
    // that the capture itself failed.
    if (!captured) co_return RunOutcome::of(Kind::Error, "Source capture cancelled");
    if (!*captured) co_return RunOutcome::of(Kind::Error, captured->error().to_string());
    auto prepared = source_snapshot::PreparedSource::create(local.name, local.path.string(), local.untracked,
                                                            "Tracked working tree and selected untracked files",
                                                            std::move(**captured));
    if (!prepared) co_return RunOutcome::of(Kind::Error, std::move(prepared.error()));
    sources.push_back(std::move(*prepared));
  }
  // A run with remote repositories alone sends no files from this machine, so there is nothing to
  // confirm.
  if (!sources.empty()) {
    auto confirming = source_snapshot::confirm_source_sharing(*shared.host, name, sources, cancel);
    if (auto ok = co_await std::move(confirming); !ok) co_return RunOutcome::of(Kind::Error, std::move(ok.error()));
  }
  // Capturing and confirming can take long, and meanwhile the account's fence may move on or the
  // run be stopped. Both are checked again before a credential is fetched and anything is
  // uploaded.
  if (!shared.fence->is_current(task.run.account, task.run.fence_token) || cancel.is_cancelled())
    co_return RunOutcome::of(Kind::Cancelled);
  auto crediting = account_credential(shared, task.run.account);
  auto credential = co_await std::move(crediting);
  if (!credential) {
    const auto* auth = credential.error().as_auth();
    // Told apart from other login failures because the advice differs: a changed account needs a
    // new session, the rest a new login.
    if (auth && auth->kind() == dovek_auth::error::AuthError::Kind::AccountChanged) {
      dovek_log::warn(kTarget, "megaplan: account changed", {{"error", credential.error().to_string()}});
      co_return RunOutcome::of(Kind::Error, "Cloud task: account changed; start a new session and retry.");
    }
    dovek_log::warn(kTarget, "megaplan: auth refresh failed", {{"error", credential.error().to_string()}});
    co_return RunOutcome::of(Kind::Error, "Cloud task: not authenticated; run `velmora login` and retry.");
  }
  const std::string token = std::move(*credential);
  // Comes from the upload and stays empty when there are no local sources; the create call then
  // gets an empty string in its place.
  std::optional<std::string> org_id;
  if (!sources.empty()) {
    auto uploading = source_snapshot::upload_sources(*client, token, std::nullopt, task.run_id, sources, cancel, pool);
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) co_return RunOutcome::of(Kind::Error, std::move(uploaded.error()));
    org_id = std::move(*uploaded);
  }
  dovek_agents_client::wire::CreateRunRequest request{
      .org_id = org_id,
      .run_id = task.run_id,
      .sources = {},
      .builtin = kind == CloudTaskKind::CloudTask ? "cloud-task" : "megaplan",
      .repos = {},
      .request = task.request};
  // Sources keep the order of the local repositories in the request.
  for (const auto& s : sources) request.sources.push_back(s.source);
  // The display name is left out; the service gets the URL and the optional branch, commit and
  // path.
  for (const auto& r : task.repos)
    request.repos.push_back({.url = r.url, .branch = r.branch, .checkout_sha = r.checkout_sha, .path = r.path});
  auto creating = remote_run::create(*client, token, request, sources, org_id.value_or(""), task.run_id, pool);
  auto created = co_await std::move(creating);
  if (!created) co_return RunOutcome::of(Kind::Error, map_create_error(created.error()));
  const std::string session = created->session_id;
  task.slot->set_status(task.run, name + ": working remotely");

  Remote remote{
      .client = *client, .token = token, .session = session, .cancel = cancel, .deadline = deadline, .pool = pool};
  auto following = follow_events(task, remote);
  RunOutcome outcome = co_await std::move(following);
  // Done whatever the outcome was, a failure or a stop included. The outcome goes in and is
  // replaced by the one that comes back, so the interrupt decision below is made on the final one.
  if (kind == CloudTaskKind::CloudTask) {
    auto storing = result::retrieve_and_store(*client, token, session, task.run_id, shared.artifacts_root,
                                              std::move(outcome), deadline, cancel, pool);
    outcome = co_await std::move(storing);
  }
  // The session is ended last, after the record has been dealt with, since that step still uses
  // the session id.
  auto ending = remote_run::end(*client, token, session, needs_interrupt(outcome), pool);
  co_await std::move(ending);
  co_return outcome;
}

}  // namespace

// Takes the task by value, so the coroutine owns it and the reference held by run_body stays valid
// to the end. The launch detached this coroutine, so nobody waits to receive an exception from it.
dovek_async::Async<void> run_task(RunTask task) {
  RunOutcome outcome;
  try {
    auto running = run_body(task);
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    // The slot must be freed whatever happened; a stop of the runtime ends here too.
    outcome = RunOutcome::of(Kind::Error, std::string("Cloud task failed: ") + e.what());
  }
  // The single exit for success and failure alike. The long text is the result to deliver, the
  // short one its summary line; both are worded for the kind that claimed the slot.
  task.slot->finish(task.run, delivered_text(outcome, task.run.kind), summary_line(outcome, task.run.kind));
}

}  // namespace dovek_runtime::cloud_tasks::megaplan
