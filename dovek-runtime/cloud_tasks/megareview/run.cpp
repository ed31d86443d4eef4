/*
 * Carries one cloud review from its launch to its finish: `launch` claims the slot and detaches
 * `run_task`, which awaits `review_body` and passes the outcome's texts to `RunSlot::finish`. The
 * body captures the change, asks for consent, gets a credential, uploads and creates the run, in
 * that order, and returns an outcome at the first step that fails. Listed and streamed events both
 * go through `observe_event`, whose only memory is the last agent message; an idle event turns
 * that message into findings and a summary. A session that was followed is then ended before the
 * outcome is returned.
 */
#include <chrono>
#include <random>
#include <stop_token>
#include <utility>

#include "agents-client/rest_client.h"
#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-auth/error.h"
#include "dovek-runtime/cloud_tasks/agents_error.h"
#include "dovek-runtime/cloud_tasks/follow.h"
#include "dovek-runtime/cloud_tasks/megareview/launch.h"
#include "dovek-runtime/cloud_tasks/race.h"
#include "dovek-runtime/cloud_tasks/remote_run.h"
#include "dovek-runtime/cloud_tasks/result_envelope.h"
#include "dovek-runtime/cloud_tasks/source_snapshot.h"
#include "formats/uuid.h"
#include "log/log.h"
#include "text/debug.h"
#include "text/utf8.h"
#include "velmora-source-snapshot/git.h"
#include "velmora-source-snapshot/snapshot.h"

namespace dovek_runtime::cloud_tasks::megareview {

using dovek_agents_client::client::ManagedAgentsClient;
using dovek_agents_client::error::AgentsError;
using dovek_agents_client::wire::Event;
using dovek_tools::megareview::LaunchedRun;
using Kind = Outcome::Kind;

namespace {
constexpr std::string_view kTarget = "dovek_runtime::cloud_tasks::megareview";
// Stands in for the findings when the last message has no result block or a blank one; the review
// still counts as completed.
constexpr std::string_view kUnavailable = "The remote review completed, but its full findings were unavailable.";
}  // namespace

// The label goes into status lines, failure texts and the request sent to the service. The last
// branch takes whatever the others don't match, so a new kind of scope would be labelled
// `Uncommitted` without a compile error.
std::string scope_label(const ReviewScope& scope) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ReviewScope::BaseBranch>)
          return "BaseBranch(" + dovek_text::debug_quoted(s.branch) + ")";
        else if constexpr (std::is_same_v<T, ReviewScope::Commit>)
          return "Commit(" + dovek_text::debug_quoted(s.commit) + ")";
        else if constexpr (std::is_same_v<T, ReviewScope::Custom>)
          return "Custom(" + dovek_text::debug_quoted(s.instructions) + ")";
        else return "Uncommitted";
      },
      scope.value);
}

// The first text is the result, the second the one-line summary. Only `Completed` and `Failed` use
// the outcome's message; a message put into another kind is dropped.
std::pair<std::string, std::string> final_texts(const Outcome& outcome, const std::string& task_id) {
  switch (outcome.kind) {
    case Kind::Completed:
      return {outcome.message + "\n\nDelivery summary: " + outcome.summary,
              "\u2022 megareview: " + outcome.summary + "; parent model is reading the findings."};
    case Kind::Failed:
      return {"The detached megareview task failed: " + outcome.message,
              "\u2022 megareview: failed (" + task_id + "): " + outcome.message};
    case Kind::Cancelled:
      return {"The detached megareview task was cancelled.", "\u2022 megareview: cancelled (" + task_id + ")."};
    case Kind::TimedOut:
      return {"The detached megareview monitor timed out; the cloud run may still be finishing.",
              "\u2022 megareview: monitor timed out (" + task_id + ")."};
    case Kind::LostConnection:
      return {"The detached megareview monitor lost its connection; the cloud run may still be finishing.",
              "\u2022 megareview: monitor lost connection (" + task_id + ")."};
  }
  // Reached only by a value outside the enumerators. Without a `default` in the switch, the
  // compiler can warn when a new kind is left out.
  return {};
}

namespace {

// The last line of the message that says something and is not the closing tag.
std::optional<std::string> delivery_summary(std::string_view message) {
  // The last line has no newline after it: a carriage return that ends it is its own.
  bool before_newline = false;
  // Walks the lines from the end. For "Two bugs\r\n</megareview_result>\n" it skips the empty last
  // line and the closing tag, then strips the carriage return and yields "Two bugs". The loop's
  // condition also keeps `size() - 1` from wrapping on an empty message.
  while (!message.empty()) {
    size_t start = message.rfind('\n', message.size() - 1);
    // A line ends at its newline: a message ending in one has an empty last line.
    std::string_view line = start == std::string_view::npos ? message : message.substr(start + 1);
    message = start == std::string_view::npos ? std::string_view() : message.substr(0, start);
    if (before_newline && line.ends_with('\r')) line.remove_suffix(1);
    before_newline = true;
    std::string_view trimmed = dovek_text::trim_white_space(line);
    // Trimming serves only the test: the line is returned with its own indentation, cut by
    // `bounded`.
    if (!trimmed.empty() && trimmed != "</megareview_result>") return bounded(line);
  }
  return std::nullopt;
}

}  // namespace

// Returns nothing while the review goes on, and an outcome only for an idle or terminated session.
// The caller must keep `last_message` between calls, since the idle event itself carries no
// findings.
std::optional<Outcome> observe_event(const Event& event, const std::string& label,
                                     std::optional<std::string>& last_message) {
  if (const auto* m = std::get_if<Event::AgentMessage>(&event.value)) {
    std::string text;
    for (const auto& block : m->content) {
      if (const auto* t = std::get_if<dovek_agents_client::wire::ContentBlock::Text>(&block.value)) text += t->text;
    }
    // Replaces the earlier message instead of adding to it, so findings must stand whole in the
    // last message. A message without text blocks leaves an empty string, which later counts as
    // having no findings.
    last_message = std::move(text);
    return std::nullopt;
  }
  if (const auto* idle = std::get_if<Event::SessionStatusIdle>(&event.value)) {
    std::string message = last_message.value_or("");
    std::string summary = delivery_summary(message).value_or("megareview completed for " + label +
                                                             "; review delivery status unavailable");
    std::string findings(kUnavailable);
    // Findings are replaced only by a block that holds more than white space, so the delivered
    // text is never blank.
    if (auto block = result_envelope::tagged_block(message, "<megareview_result>", "</megareview_result>")) {
      std::string_view trimmed = dovek_text::trim_white_space(*block);
      if (!trimmed.empty()) findings = std::string(trimmed);
    }
    using SK = dovek_agents_client::wire::StopReason::Kind;
    // A missing stop reason counts as a normal end of turn. This test must stay ahead of the
    // switch, which dereferences the reason.
    if (!idle->stop_reason || idle->stop_reason->kind() == SK::EndTurn)
      return Outcome::of(Kind::Completed, std::move(findings), std::move(summary));
    switch (idle->stop_reason->kind()) {
      case SK::MaxTokens:
        return Outcome::of(Kind::Failed, "review ran out of tokens for " + label + ": " + summary);
      case SK::Interrupted:
        // An interrupted session is reported as cancelled, not as failed, and so carries no
        // message.
        return Outcome::of(Kind::Cancelled);
      default:
        return Outcome::of(Kind::Failed, "review failed for " + label + ": " + summary);
    }
  }
  if (const auto* t = std::get_if<Event::SessionStatusTerminated>(&event.value))
    return Outcome::of(Kind::Failed, t->error.message);
  // Only logged: the review isn't over until the session goes idle or is terminated, and either of
  // those may still follow.
  if (const auto* e = std::get_if<Event::SessionError>(&event.value))
    dovek_log::warn(kTarget, "megareview remote error", {{"error", e->error.message}});
  return std::nullopt;
}

namespace {

// Expiry is tested first, so that the login hint wins over whatever text the service sent with its
// refusal. An API message of only white space tells the person nothing and falls through to the
// log and the general text.
std::string create_error(const AgentsError& error) {
  if (error.is_token_expired()) return "authentication expired; run `velmora login`";
  if (const auto* api = error.get<AgentsError::Api>(); api && !dovek_text::trim_white_space(api->message).empty())
    return bounded(api->message);
  dovek_log::warn(kTarget, "megareview create failed", {{"error", error.to_string()}});
  return "could not start the cloud review; see the newest log in ~/.velmora/logs/";
}

// Any result of the race other than a cancellation is taken as the deadline, so a further value of
// `Won` would be reported as a timeout.
Outcome stopped(race::Won won) { return Outcome::of(won == race::Won::Cancelled ? Kind::Cancelled : Kind::TimedOut); }

using remote_run::Remote;

// The listings run to their end; only the stream races the cancellation and the deadline.
dovek_async::Async<Outcome> follow(const Remote& remote, const std::string& label) {
  using Last = std::optional<std::string>;  // the last agent message
  // One fold serves both listings and stream, so an event means the same whichever way it arrives.
  // It holds the label by reference; that works because the coroutine is awaited to its end while
  // the caller's task lives.
  auto fold = [&label](const Event& event, Last& last) { return observe_event(event, label, last); };
  // The memory starts empty through `fresh`, and `ended` gives no outcome: a stream that closes
  // without an idle or terminated event says nothing about the review, even when a message was
  // seen. `lost` is the outcome for a session that can't be followed any more.
  const remote_run::Follow<Outcome, Last> how{
      .list_first = true,
      .race_listings = false,
      .fresh = [] { return Last(); },
      .listed = fold,
      .streamed = fold,
      .stopped = [](race::Won won, const Last*) { return stopped(won); },
      .ended = [](const Last&) { return std::optional<Outcome>(); },
      .lost = Outcome::of(Kind::LostConnection),
      .open_failed = {.target = kTarget, .message = "megareview stream open failed"},
      .first_listing_failed = {},
      .stream_failed = {.target = kTarget, .message = "megareview stream failed"},
      .listing_failed = {},
  };
  auto following = remote_run::follow(remote, how);
  co_return co_await std::move(following);
}

dovek_async::Async<velmora_source_snapshot::Result<velmora_source_snapshot::Snapshot>> capture(
    const ReviewScope& scope, std::filesystem::path root, std::vector<std::string> untracked,
    dovek_async::Executor pool) {
  namespace snap = velmora_source_snapshot;
  // A branch or commit review covers committed content only, so selected untracked files are
  // refused before anything is captured rather than left out silently.
  if (const auto* b = std::get_if<ReviewScope::BaseBranch>(&scope.value)) {
    if (auto ok = snap::review::require_no_untracked(untracked); !ok) co_return std::unexpected(ok.error());
    auto op = snap::review::capture_base_branch(std::move(root), b->branch);
    co_return co_await std::move(op);
  }
  if (const auto* c = std::get_if<ReviewScope::Commit>(&scope.value)) {
    if (auto ok = snap::review::require_no_untracked(untracked); !ok) co_return std::unexpected(ok.error());
    auto op = snap::review::capture_commit(std::move(root), c->commit);
    co_return co_await std::move(op);
  }
  // Both the uncommitted and the custom scope end here; only this capture takes the untracked
  // files.
  auto op = snap::capture_working_tree(std::move(root), std::move(untracked), /*include_base=*/true, std::move(pool));
  co_return co_await std::move(op);
}

dovek_async::Async<Outcome> review_body(const RunTask& task) {
  const Shared& shared = task.slot->shared();
  const dovek_async::Executor pool = *shared.blocking;
  const CancelToken& cancel = task.run.cancel;
  // Made first, so that a bad URL ends the run before the repository is read or the person is
  // asked.
  auto client = service_client(shared.base_url);
  if (!client) co_return Outcome::of(Kind::Failed, "invalid managed-agents URL: " + client.error());
  task.slot->set_status(task.run, "megareview: provisioning remote review");
  // The 3300 seconds, 55 minutes, start here: capture, the wait for consent and the upload all use
  // them up, and the stream gets what is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3300);
  auto finding = velmora_source_snapshot::repository_root(shared.cwd);
  auto root = co_await std::move(finding);
  if (!root) co_return Outcome::of(Kind::Failed, root.error().to_string());
  // The result has two layers: the outer one is empty when the cancellation won, the inner one
  // holds the snapshot or the capture's own error. The outer must be tested first.
  auto capturing = race::cancellable(capture(task.scope, *root, task.untracked, pool), cancel);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return Outcome::of(Kind::Cancelled);
  if (!*captured) co_return Outcome::of(Kind::Failed, captured->error().to_string());
  std::string name = dovek_text::lossy_utf8(root->filename().string());
  // A root such as "/" has no last path component, and the source still needs a name.
  if (name.empty()) name = "repository";
  auto prepared =
      source_snapshot::PreparedSource::create(name, root->string(), task.untracked, task.label, std::move(**captured));
  if (!prepared) co_return Outcome::of(Kind::Failed, std::move(prepared.error()));
  std::vector<source_snapshot::PreparedSource> sources;
  sources.push_back(std::move(*prepared));
  // Consent comes before the credential and the upload, so a refusal leaves nothing sent to the
  // service. A refusal is reported as `Failed` with its own text.
  auto confirming = source_snapshot::confirm_source_sharing(*shared.host, "megareview", sources, cancel);
  if (auto ok = co_await std::move(confirming); !ok) co_return Outcome::of(Kind::Failed, std::move(ok.error()));
  // The person may take long to answer, and meanwhile the account may have changed or the run been
  // stopped. Checking again here keeps the snapshot from being uploaded for a run that is no
  // longer current.
  if (!shared.fence->is_current(task.run.account, task.run.fence_token) || cancel.is_cancelled())
    co_return Outcome::of(Kind::Cancelled);
  auto crediting = account_credential(shared, task.run.account);
  auto credential = co_await std::move(crediting);
  if (!credential) {
    const auto* auth = credential.error().as_auth();
    if (auth && auth->kind() == dovek_auth::error::AuthError::Kind::AccountChanged)
      co_return Outcome::of(Kind::Failed, "account changed: " + credential.error().to_string());
    co_return Outcome::of(Kind::Failed, "authentication failed: " + credential.error().to_string());
  }
  const std::string token = std::move(*credential);
  // The id is made before the upload because the upload and the creation must both carry the same
  // one.
  auto id = dovek_formats::Uuid::v4();
  if (!id) co_return Outcome::of(Kind::Failed, std::move(id.error().message));
  const std::string run_id = id->to_string();
  auto uploading = source_snapshot::upload_sources(*client, token, std::nullopt, run_id, sources, cancel, pool);
  auto uploaded = co_await std::move(uploading);
  if (!uploaded) co_return Outcome::of(Kind::Failed, std::move(uploaded.error()));
  // Exactly one source was pushed above, so index 0 exists. The organisation is the one the upload
  // returned and may be absent; the creation call below then gets an empty string.
  dovek_agents_client::wire::CreateRunRequest request{.org_id = *uploaded,
                                                      .run_id = run_id,
                                                      .sources = {sources[0].source},
                                                      .builtin = "megareview",
                                                      .repos = {},
                                                      .request = "Review the selected change: " + task.label};
  auto creating = remote_run::create(*client, token, request, sources, uploaded->value_or(""), run_id, pool);
  auto created = co_await std::move(creating);
  if (!created) co_return Outcome::of(Kind::Failed, create_error(created.error()));
  const std::string session = created->session_id;
  task.slot->set_status(task.run, "megareview: reviewing in background");
  // Preset for a cancellation that came while the run was being created. The session exists by
  // then, so following is skipped but the ending below still has to run.
  Outcome outcome = Outcome::of(Kind::Cancelled);
  if (!cancel.is_cancelled()) {
    Remote remote{
        .client = *client, .token = token, .session = session, .cancel = cancel, .deadline = deadline, .pool = pool};
    auto following = follow(remote, task.label);
    outcome = co_await std::move(following);
  }
  // A cancelled, timed out or lost review may still be working remotely and is interrupted. After
  // following, `Completed` and `Failed` come from an idle or terminated session, which has nothing
  // left to interrupt.
  const bool interrupt = outcome.kind != Kind::Completed && outcome.kind != Kind::Failed;
  auto ending = remote_run::end(*client, token, session, interrupt, pool);
  co_await std::move(ending);
  co_return outcome;
}

}  // namespace

// Takes the task by value, so that it lives in this frame while `review_body` works on a reference
// to it. Exceptions derived from `std::exception` become a failed outcome, so that `finish` is
// still reached and the session gets its notification.
dovek_async::Async<void> run_task(RunTask task) {
  Outcome outcome;
  try {
    auto running = review_body(task);
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    outcome = Outcome::of(Kind::Failed, e.what());
  }
  auto [text, summary] = final_texts(outcome, task.run.task_id);
  task.slot->finish(task.run, text, summary);
}

dovek_async::Async<std::expected<LaunchedRun, std::string>> MegareviewController::launch(
    dovek_tools::megareview::MegareviewRequest request, dovek_execution_contracts::cancel::CancelToken cancel) const {
  // Tested before the claim, so a cancelled launch takes no slot. This token covers the launch
  // alone: the detached run listens to the one in its `ActiveRun`.
  if (cancel.is_cancelled()) co_return std::unexpected("megareview launch was cancelled");
  std::string label = scope_label(request.scope);
  auto claiming = slot_->claim(CloudTaskKind::Megareview, "megareview: reviewing " + label + " remotely");
  auto run = co_await std::move(claiming);
  if (!run) co_return std::unexpected(std::move(run.error()));
  // Copied out now because the run is moved into the task below, while the answer still needs its
  // id.
  std::string task_id = run->task_id;
  RunTask task{.scope = std::move(request.scope),
               .run = std::move(*run),
               .untracked = std::move(request.untracked),
               .label = std::move(label),
               .slot = slot_};
  // The run goes on where its slot lives, so that its changes are made there in place.
  dovek_async::Executor ex;
  if (slot_->owner()) ex = slot_->owner()->executor();
  else ex = co_await dovek_async::current_executor();
  // From here the launch no longer waits for the run: later failures reach the session through
  // `RunSlot::finish`, not through this return value.
  dovek_async::detach(ex, run_task(std::move(task)));
  co_return LaunchedRun{.task_id = std::move(task_id),
                        .message = "megareview started; complete findings will return here automatically"};
}

std::expected<std::string, std::string> MegareviewController::status() const {
  return slot_->status_line(CloudTaskKind::Megareview);
}

std::expected<std::string, std::string> MegareviewController::stop() const {
  return slot_->stop(CloudTaskKind::Megareview);
}

}  // namespace dovek_runtime::cloud_tasks::megareview
