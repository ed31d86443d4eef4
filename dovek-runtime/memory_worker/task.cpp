/*
 * Runs the background memory worker: it waits for work, takes the pending jobs, adds unread
 * sessions on a catch-up, and processes the jobs one after another. A job reads its transcript
 * chunk by chunk from a stored cursor, asks the model about a chunk and commits the answer, then
 * consolidates the global scope and, if there is one, the project's. File, lock and git work goes
 * to the blocking executor, while model calls are awaited. The learning switch is asked again
 * between steps, because it can change during a call. An in-flight count on the worker covers both
 * jobs and catch-up passes.
 */
#include "dovek-runtime/memory_worker/task.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "async/race.h"
#include "async/task.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-runtime/memory_worker/generation/consolidation.h"
#include "dovek-runtime/memory_worker/generation/extraction.h"
#include "fs/entry.h"
#include "log/log.h"
#include "memory/consolidation.h"
#include "memory/extraction.h"
#include "memory/identity.h"
#include "memory/runtime.h"
#include "memory/store/consolidation.h"
#include "memory/store/cursor.h"
#include "session-store/index.h"

namespace dovek_runtime::memory_worker {

namespace {

using dovek_memory::MemoryError;
using dovek_memory::MemoryScope;
using dovek_memory::store::MemoryStore;
namespace extraction = dovek_memory::extraction;
namespace store_consolidation = dovek_memory::store::consolidation;

// Ten days, or 864,000 seconds, measured against the start of a session and not its last activity.
constexpr int64_t kCatchUpWindowSeconds = 10 * 24 * 3600;
// Counts the jobs found, not the sessions looked at: sessions already read to their end do not use
// it up.
constexpr size_t kCatchUpJobs = 2;
// Counts distinct projects, so several folders of one project take a single place.
constexpr size_t kCatchUpProjects = 2;
constexpr auto kRetryPause = std::chrono::milliseconds(250);
// The worker's stores finish a pending deletion before they read, whatever the process's own
// switch: a deletion left half done must not keep the worker's reads failing.
constexpr bool kWorkerExplicitWrites = true;

// Takes the job off the in-flight count however processing ends, a cancelled task included.
struct InFlightJob {
  // A reference, so the worker has to outlive the guard. The matching increment is made in
  // worker_task, for the whole batch at once; a guard made without it would take the count too
  // low.
  const MemoryWorker& worker;
  ~InFlightJob() { worker.finish_in_flight(); }
};

// Counts a catch-up pass as work of its own, since the jobs it finds are added to the count only
// after it has ended. Unlike InFlightJob it makes both the increment and the decrement.
struct InFlightPass {
  const MemoryWorker& worker;
  explicit InFlightPass(const MemoryWorker& w) : worker(w) { worker.add_in_flight(1); }
  ~InFlightPass() { worker.finish_in_flight(); }
};

[[nodiscard]] std::expected<uint64_t, dovek_fs::io::IoError> file_length(const std::filesystem::path& path) {
  auto st = dovek_fs::file::status(path);
  if (!st) return std::unexpected(st.error());
  return static_cast<uint64_t>(st->st_size);
}

// The Memory wrapper is what lets a contended lock come out as "lock_busy"; the same error inside
// HelperResponse would not.
MemoryJobError memory_error(MemoryError e) { return MemoryJobError{MemoryJobError::Memory{std::move(e)}}; }

// Where one chunk stands after its file work.
struct ChunkDone {};        // nothing (more) to read: the attempt ends well
struct ChunkIneligible {};  // an empty rendering was recorded without a model call
using ChunkStep = std::variant<ChunkDone, ChunkIneligible, extraction::ExtractionInput>;

// The file work before a chunk's model call. The transcript is reconciled against its real
// length, so that a job whose observed length lies below a cursor another run moved never rolls
// the session back; such a job finds the cursor at or past its end and has nothing to do.
[[nodiscard]] std::expected<ChunkStep, MemoryJobError> prepare_chunk(const MemoryStore& store, const MemoryJob& job) {
  auto length = file_length(job.transcript_path);
  // Io has the category "unknown", so a transcript that is gone or unreadable fails the job
  // without a second attempt.
  if (!length) return std::unexpected(MemoryJobError{MemoryJobError::Io{length.error()}});
  // Reads no further than the job saw and no further than the file goes: with 500 bytes observed,
  // a file of 800 ends at 500 and a file of 300 ends at 300.
  const uint64_t end = std::min(*length, job.observed_len);
  auto offset =
      dovek_memory::store::cursor::reconcile_session_cursor(store, job.transcript_path, job.session_id, *length);
  if (!offset) return std::unexpected(memory_error(std::move(offset.error())));
  // A cursor at 600 with an end of 500 is the case of another run having read further; equality
  // means that everything has been read.
  if (*offset >= end) return ChunkDone{};
  auto input = extraction::prepare_extraction(job.transcript_path, job.session_id, *offset, end);
  if (!input) return std::unexpected(memory_error(std::move(input.error())));
  if (!*input) return ChunkDone{};
  // Nothing in the range is worth a model call, but it is still committed, without notes and
  // counted as ineligible. run_attempt prepares the next chunk after this, so the commit has to
  // move the cursor on, or the same range would come back again and again.
  if ((*input)->transcript.empty()) {
    dovek_memory::state::LearningCounts counts{.ineligible_ranges = 1};
    auto committed = dovek_memory::store::cursor::commit_extraction_batch(store, (*input)->source, {}, counts);
    if (!committed) return std::unexpected(memory_error(std::move(committed.error())));
    return ChunkIneligible{};
  }
  // Earlier accounts are only an aid to the model, so the chunk goes ahead without them.
  if (auto attached = (*input)->attach_prior_tasks(store); !attached)
    dovek_log::debug(kLogTarget, "prior project accounts unavailable for memory correction");
  return std::move(**input);
}

// The file work after a chunk's model call: the answer parsed and the chunk recorded.
[[nodiscard]] std::expected<ExtractionSuccess, MemoryJobError> record_chunk(const MemoryStore& store,
                                                                            const extraction::ExtractionInput& input,
                                                                            std::string_view answer) {
  auto outcome = extraction::parse_extraction(input, answer, store.project().has_value());
  // An unusable answer is kept apart from store errors because a second model call may well give a
  // better one: "helper_response" is one of the two categories that are retried.
  if (!outcome) return std::unexpected(MemoryJobError{MemoryJobError::HelperResponse{std::move(outcome.error())}});
  // The figures are gathered before the commit, which moves the notes away.
  ExtractionSuccess figures{.input_bytes = input.transcript.size(),
                            .note_count = outcome->notes.size(),
                            .output_bytes = answer.size(),
                            .redaction_count = input.redaction_count};
  // Sums over the notes: two notes with 3 and 1 candidates give 4.
  for (const auto& note : outcome->notes) figures.result_count += note.candidates.size();
  auto committed = dovek_memory::store::cursor::commit_extraction_batch(store, input.source, std::move(outcome->notes),
                                                                        outcome->learning);
  if (!committed) return std::unexpected(memory_error(std::move(committed.error())));
  // Only after the commit has succeeded: until the chunk is stored, an earlier failure still
  // stands.
  clear_job_error(store);
  return figures;
}

using ModelAnswer = std::expected<std::string, dovek_core::error::DovekError>;

// A model call with the owner's token; a token the gateway calls expired is refreshed once and
// the call made again. Every other failure, and a second one, is the model call's.
template <class Call>
[[nodiscard]] dovek_async::Async<std::expected<std::string, MemoryJobError>> call_with_token(
    const MemoryWorkerContext& context, const std::optional<std::string>& owner, Call call) {
  auto credential_error = [](std::string text) {
    return std::unexpected(MemoryJobError{MemoryJobError::Credential{Error::credential_provider(std::move(text))}});
  };
  if (!context.credentials) co_return credential_error("No credentials for the memory worker");
  // nullopt means that no token has been refused yet; the refresh below passes the refused one
  // instead.
  auto credential = co_await context.credentials->credential(std::nullopt);
  if (!credential) co_return std::unexpected(MemoryJobError{MemoryJobError::Credential{std::move(credential.error())}});
  // The owner check comes before the call, so a transcript owned by one account is not sent with
  // another account's token.
  auto token = token_for(std::move(*credential), owner);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The lambdas refer to context, owner and call in this coroutine's frame, so the result has to
  // be awaited before the function returns, as it is below.
  auto calling = dovek_auth::fresh_token::with_fresh_token(
      std::move(*token), [&](std::string t) -> dovek_async::Async<ModelAnswer> { co_return co_await call(t); },
      [](const ModelAnswer& answer) {
        return !answer && answer.error().is<dovek_core::error::DovekError::TokenExpired>();
      },
      [&](std::string refused) -> dovek_async::Async<std::expected<std::string, MemoryJobError>> {
        auto fresh = co_await context.credentials->credential(std::move(refused));
        if (!fresh) co_return std::unexpected(MemoryJobError{MemoryJobError::Credential{std::move(fresh.error())}});
        // The owner is checked anew, since the account may have changed between the two
        // credentials.
        co_return token_for(std::move(*fresh), owner);
      });
  // Two layers of failure come back. The outer one means that no token could be had for the second
  // call and is already a MemoryJobError; the inner one is the gateway's own and becomes Api.
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(std::move(called.error()));
  ModelAnswer answer = std::move(*called);
  if (!answer) co_return std::unexpected(MemoryJobError{MemoryJobError::Api{std::move(answer.error())}});
  co_return std::move(*answer);
}

// The chunk's model call and, while learning stays on, its record. Done: learning went off.
[[nodiscard]] dovek_async::Async<std::expected<bool, MemoryJobError>> extract_chunk(
    const MemoryWorkerContext& context, const MemoryStore& store, const MemoryJob& job,
    const extraction::ExtractionInput& input, Instant chunk_start) {
  const std::string model(memory_model_for(job.model));
  const bool project = store.project().has_value();
  // Awaited at once, which keeps the model name and the input alive for the references the lambda
  // holds.
  auto answer = co_await call_with_token(
      context, job.owner_account_id,
      [&context, &model, &input, project](const std::string& token) -> dovek_async::Async<ModelAnswer> {
        return generation::extraction::request_memory_candidates(token, context.config, model, input.transcript,
                                                                 project);
      });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Switched off while the model answered: the chunk stays unread.
  if (!context.learning()) co_return false;
  const std::string& text = *answer;
  // Parsing and committing run on the blocking executor because the commit writes to the store.
  // The captured references stay good as this coroutine is suspended meanwhile.
  auto recorded = co_await dovek_async::run_blocking(
      context.blocking, [&store, &input, &text] { return record_chunk(store, input, text); });
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  log_extraction_success(job, *recorded, chunk_start);
  co_return true;
}

// One attempt: the owner check, then chunk after chunk until the cursor reaches the job's end.
[[nodiscard]] dovek_async::Async<std::expected<void, MemoryJobError>> run_attempt(const MemoryWorkerContext& context,
                                                                                  const MemoryStore& store,
                                                                                  const MemoryJob& job) {
  // A job without an owner skips the check. Another account, or none, ends the attempt as a
  // success: no failure is recorded, and process_job goes on to consolidate.
  if (job.owner_account_id) {
    auto account = co_await current_memory_account(context);
    if (!account || *account != *job.owner_account_id) co_return std::expected<void, MemoryJobError>();
  }
  // Progress lives in the stored cursor and not in this loop. A second attempt therefore resumes
  // behind the last committed chunk instead of sending the earlier ones to the model again.
  for (;;) {
    // Taken before the file work, so the logged duration covers preparing, the model call and the
    // commit.
    const Instant chunk_start = std::chrono::steady_clock::now();
    if (!context.learning()) co_return std::expected<void, MemoryJobError>();
    auto step =
        co_await dovek_async::run_blocking(context.blocking, [&store, &job] { return prepare_chunk(store, job); });
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (std::holds_alternative<ChunkDone>(*step)) co_return std::expected<void, MemoryJobError>();
    if (std::holds_alternative<ChunkIneligible>(*step)) continue;
    auto extracted =
        co_await extract_chunk(context, store, job, std::get<extraction::ExtractionInput>(*step), chunk_start);
    if (!extracted) co_return std::unexpected(std::move(extracted.error()));
    if (!*extracted) co_return std::expected<void, MemoryJobError>();
  }
}

// The category is captured as a view and read on another thread; it must point at text that
// outlives the call, as the literals from category() do.
dovek_async::Async<void> record_failure(const MemoryWorkerContext& context, const MemoryStore& store,
                                        std::string_view category) {
  co_await dovek_async::run_blocking(context.blocking, [&store, category] { record_job_error(store, category); });
}

bool is_lock_busy(const MemoryError& e) { return e.is<MemoryError::LockContended>(); }

dovek_async::Async<void> consolidate_scope(const MemoryWorkerContext& context, const MemoryStore& store,
                                           MemoryScope scope, std::string model) {
  const Instant start = std::chrono::steady_clock::now();
  // Errors stop here: the result is recorded and logged, and the caller goes on to its next scope
  // either way.
  auto result = co_await maybe_consolidate(context, store, scope, std::move(model));
  co_await dovek_async::run_blocking(context.blocking, [&] { log_consolidation_result(store, scope, start, result); });
}

// A folder whose project no longer resolves is passed over.
dovek_async::Async<void> consolidate_project(const MemoryWorkerContext& context, const std::filesystem::path& cwd,
                                             std::string model) {
  auto store =
      co_await dovek_async::run_blocking(context.blocking, [&context, &cwd] { return store_for_job(context, cwd); });
  // Only the project scope, because catch_up_pass has consolidated the global one before it comes
  // here.
  if (store.project()) co_await consolidate_scope(context, store, MemoryScope::Project, std::move(model));
}

// Finds the jobs of the sessions never fully read, then consolidates the global scope and the
// most recent projects with the worker's own memory model.
dovek_async::Async<void> catch_up_pass(const MemoryWorkerContext& context, PendingJobs& taken) {
  // Made before the first await, so the pass is counted from its very start.
  InFlightPass pass(*context.worker);
  auto account = co_await current_memory_account(context);
  auto jobs = co_await dovek_async::run_blocking(context.blocking,
                                                 [&context, &account] { return catch_up_jobs(context, account); });
  // The jobs found are only added to the batch; worker_task runs them after this pass, and each
  // then brings its own consolidation.
  for (auto& job : jobs) coalesce(taken, std::move(job));
  const std::string model = context.worker->memory_model();
  // Built without a project, as the global scope belongs to no folder.
  const MemoryStore global(context.paths, std::nullopt, kWorkerExplicitWrites);
  co_await consolidate_scope(context, global, MemoryScope::Global, model);
  auto cwds = co_await dovek_async::run_blocking(context.blocking, [&context] { return recent_project_cwds(context); });
  for (const auto& cwd : cwds) co_await consolidate_project(context, cwd, model);
}

}  // namespace

bool MemoryWorkerContext::learning() const { return runtime && runtime->generate_memories(); }

// A folder without a project still gets a store, one whose project() is empty; callers test that
// to leave out the project scope. Resolving may run git, so coroutines call this through the
// blocking executor.
MemoryStore store_for_job(const MemoryWorkerContext& context, const std::filesystem::path& cwd) {
  auto identity = dovek_memory::identity::ProjectMemoryIdentity::resolve(cwd);
  if (!identity) return MemoryStore(context.paths, std::nullopt, kWorkerExplicitWrites);
  return MemoryStore(context.paths, std::move(*identity), kWorkerExplicitWrites);
}

// No provider and a failed credential both give nullopt. An owned job or session then counts as
// not matching, while one without an owner is still taken.
dovek_async::Async<std::optional<std::string>> current_memory_account(const MemoryWorkerContext& context) {
  if (!context.credentials) co_return std::nullopt;
  auto credential = co_await context.credentials->credential(std::nullopt);
  if (!credential) co_return std::nullopt;
  co_return std::move(credential->account);
}

std::expected<std::string, MemoryJobError> token_for(credentials::AccessCredential credential,
                                                     const std::optional<std::string>& owner) {
  // Has to be a copy: the next line moves the credential away, and with it the account name.
  // Without an owner the credential is checked against its own account.
  const std::string expected = owner ? *owner : credential.account;
  auto token = std::move(credential).for_account(expected);
  if (!token) return std::unexpected(MemoryJobError{MemoryJobError::Credential{std::move(token.error())}});
  return std::move(*token);
}

// Walks the sessions from the newest back and makes a job of those with unread bytes. The cheap
// checks on age, owner and file come first, and the folder's store is resolved only for a session
// that passes them. A session that cannot be read or reconciled is passed over and does not end
// the walk.
std::vector<MemoryJob> catch_up_jobs(const MemoryWorkerContext& context, const std::optional<std::string>& account) {
  const auto now = dovek_formats::Timestamp::now();
  const int64_t cutoff_seconds = now.seconds - kCatchUpWindowSeconds;
  auto listed = dovek_session_store::index::list(context.paths, std::nullopt);
  if (!listed) {
    dovek_log::warn(kLogTarget, "memory catch-up could not list sessions", {{"error", listed.error().message()}});
    return {};
  }
  std::vector<MemoryJob> jobs;
  // Sessions of one folder share its store, and resolving a folder's project runs git: a store
  // of thousands of sessions whose cursors all stand at their ends is walked to its oldest.
  std::map<std::string, MemoryStore, std::less<>> stores;
  // The listing comes oldest first: the newest sessions are wanted.
  for (auto it = listed->rbegin(); it != listed->rend() && jobs.size() < kCatchUpJobs; ++it) {
    const auto& entry = *it;
    const auto& at = entry.started_at;
    // Compares seconds first and nanoseconds on a tie. With now at 1,000,000 s and 500 ns the
    // cutoff second is 136,000: a start at 136,000 s and 499 ns is too old, one at 500 ns still
    // counts.
    if (at.seconds < cutoff_seconds || (at.seconds == cutoff_seconds && at.nanos < now.nanos)) continue;
    // A session without an owner is taken whoever is signed in; an owned one needs exactly its own
    // account.
    if (entry.owner_account_id && (!account || *account != *entry.owner_account_id)) continue;
    auto length = file_length(entry.path);
    if (!length) continue;
    auto at_folder = stores.find(entry.cwd.native());
    if (at_folder == stores.end())
      at_folder = stores.emplace(entry.cwd.native(), store_for_job(context, entry.cwd)).first;
    // References into a std::map stay valid when later folders are inserted.
    const MemoryStore& store = at_folder->second;
    auto offset = dovek_memory::store::cursor::reconcile_session_cursor(store, entry.path, entry.id, *length);
    if (!offset) {
      dovek_log::warn(kLogTarget, "memory catch-up could not reconcile session cursor",
                      {{"session_id", entry.id}, {"error", offset.error().message()}});
      continue;
    }
    // Also drops an empty transcript, where both are 0.
    if (*offset >= *length) continue;
    // The length measured above becomes the job's end, so bytes appended later are left to another
    // job.
    jobs.push_back(MemoryJob{.session_id = entry.id,
                             .transcript_path = entry.path,
                             .cwd = entry.cwd,
                             .model = entry.model,
                             .owner_account_id = entry.owner_account_id,
                             .observed_len = *length});
  }
  return jobs;
}

// Gives one folder for each of the most recent projects, the one its newest session ran in. There
// is no age limit here, unlike in catch_up_jobs, and a failed listing quietly means no projects.
std::vector<std::filesystem::path> recent_project_cwds(const MemoryWorkerContext& context) {
  auto listed = dovek_session_store::index::list(context.paths, std::nullopt);
  if (!listed) return {};
  std::vector<std::filesystem::path> cwds;
  std::set<std::string> keys;
  // A folder's project key, resolved once (git runs for it): most sessions share a few folders.
  std::map<std::string, std::optional<std::string>, std::less<>> key_of;
  for (auto it = listed->rbegin(); it != listed->rend() && cwds.size() < kCatchUpProjects; ++it) {
    auto known = key_of.find(it->cwd.native());
    if (known == key_of.end()) {
      auto identity = dovek_memory::identity::ProjectMemoryIdentity::resolve(it->cwd);
      // A folder without a project is remembered as nullopt, so that it too is resolved only once.
      known = key_of.emplace(it->cwd.native(), identity ? std::optional(std::move(identity->key)) : std::nullopt).first;
    }
    if (!known->second) continue;
    // insert reports whether the key is new: two folders that share a key give one entry, from the
    // newer session.
    if (keys.insert(*known->second).second) cwds.push_back(it->cwd);
  }
  return cwds;
}

dovek_async::Async<void> process_job(const MemoryWorkerContext& context, MemoryJob job) {
  // Comes before the learning check, so a job dropped there is taken off the count as well.
  InFlightJob in_flight{*context.worker};
  if (!context.learning()) co_return;
  const Instant job_start = std::chrono::steady_clock::now();
  // Resolved once: the folder's project is the same for every chunk and for the consolidation.
  auto store = co_await dovek_async::run_blocking(context.blocking,
                                                  [&context, &job] { return store_for_job(context, job.cwd); });
  // At most two attempts. The second happens only after a contended lock or an unusable answer; a
  // gateway, credential or file error would end the job at once.
  for (int attempt = 1;; ++attempt) {
    auto done = co_await run_attempt(context, store, job);
    if (done) break;
    const auto category = done.error().category();
    // Recorded before the retry is decided, so the first failure shows in the status even while a
    // second attempt is still to come.
    co_await record_failure(context, store, category);
    log_extraction_failure(job, category, job_start);
    if (attempt == 1 && (category == "lock_busy" || category == "helper_response")) {
      co_await dovek_async::sleep_for(kRetryPause);
      continue;
    }
    // A job that failed for good does not consolidate.
    co_return;
  }
  const std::string model(memory_model_for(job.model));
  co_await consolidate_scope(context, store, MemoryScope::Global, model);
  if (store.project()) co_await consolidate_scope(context, store, MemoryScope::Project, model);
}

// Prunes raw notes already used, takes a lease on what there is to consolidate, asks the model and
// commits its answer. A lock held elsewhere before the model call, or learning switched off, gives
// Skipped, which leaves the stored status as it was.
dovek_async::Async<std::expected<ConsolidationOutcome, MemoryJobError>> maybe_consolidate(
    const MemoryWorkerContext& context, const MemoryStore& store, MemoryScope scope, std::string model) {
  using Out = std::expected<ConsolidationOutcome, MemoryJobError>;
  const Instant start = std::chrono::steady_clock::now();
  if (!context.learning()) co_return ConsolidationOutcome::Skipped;
  // One timestamp serves the pruning, the lease and the commit, so the steps agree on the time
  // however long the model takes.
  const int64_t now = unix_now();
  auto pruned = co_await dovek_async::run_blocking(
      context.blocking, [&] { return store_consolidation::prune_consumed_raw(store, scope, now); });
  if (!pruned) {
    // Not an error here, unlike in extraction: whoever holds the lock may be doing this same work,
    // and the next job consolidates again.
    if (is_lock_busy(pruned.error())) {
      log_lock_contention(scope, "retention");
      co_return ConsolidationOutcome::Skipped;
    }
    co_return Out(std::unexpected(memory_error(std::move(pruned.error()))));
  }
  auto lease = co_await dovek_async::run_blocking(
      context.blocking, [&] { return store_consolidation::prepare_consolidation(store, scope, now); });
  if (!lease) {
    if (is_lock_busy(lease.error())) {
      log_lock_contention(scope, "consolidation");
      co_return ConsolidationOutcome::Skipped;
    }
    co_return Out(std::unexpected(memory_error(std::move(lease.error()))));
  }
  // An empty lease means nothing to consolidate. That is still Ran, so log_consolidation_result
  // clears an earlier failure.
  if (!*lease) co_return ConsolidationOutcome::Ran;
  auto prompt = dovek_memory::consolidation::consolidation_prompt((*lease)->input);
  if (!prompt) co_return Out(std::unexpected(memory_error(std::move(prompt.error()))));
  const std::string input_bytes = std::to_string(prompt->size());
  // No owner is given, as a scope's notes belong to no single job: the current credential's
  // account is used.
  auto answer =
      co_await call_with_token(context, std::nullopt, [&](const std::string& token) -> dovek_async::Async<ModelAnswer> {
        return generation::consolidation::generate_consolidation(token, context.config, model, *prompt);
      });
  if (!answer) co_return Out(std::unexpected(std::move(answer.error())));
  // Asked again because the switch may have gone off during the model call; the answer is then
  // dropped uncommitted.
  if (!context.learning()) co_return ConsolidationOutcome::Skipped;
  auto parsed =
      dovek_memory::consolidation::parse_consolidation_output(*answer, (*lease)->allowed_ids, (*lease)->supplied_ids);
  if (!parsed) co_return Out(std::unexpected(memory_error(std::move(parsed.error()))));
  // Read now, since the commit moves the parsed output away.
  const uint64_t topics = parsed->topic_count;
  // Pruning again after the commit removes notes it has just used up. Only this second count is
  // logged; what the first pruning removed is not part of it.
  auto committed = co_await dovek_async::run_blocking(context.blocking, [&]() -> std::expected<uint64_t, MemoryError> {
    auto commit = store_consolidation::commit_consolidation(store, std::move(**lease), std::move(*parsed), now);
    if (!commit) return std::unexpected(std::move(commit.error()));
    return store_consolidation::prune_consumed_raw(store, scope, now);
  });
  // The model has been paid for by now, so a contended lock is not a skip here but an error,
  // recorded as "lock_busy". A failure of the second pruning also lands here, although the commit
  // before it stands.
  if (!committed) co_return Out(std::unexpected(memory_error(std::move(committed.error()))));
  const std::string pruned_notes = std::to_string(*committed);
  if (dovek_log::enabled(dovek_log::Level::Debug, kLogTarget))
    dovek_log::debug(kLogTarget, "background memory consolidation completed",
                     {{"operation", "memory_consolidate"},
                      {"scope", dovek_memory::scope_name(scope)},
                      {"input_bytes", input_bytes},
                      {"result_count", std::to_string(topics)},
                      {"pruned_raw_notes", pruned_notes},
                      {"duration_ms", std::to_string(duration_ms(start))},
                      {"result_category", "success"}});
  co_return ConsolidationOutcome::Ran;
}

// Holds the context by shared pointer, so it lives as long as the coroutine. The loop has no exit
// of its own and ends only with the task.
dovek_async::Async<void> worker_task(std::shared_ptr<const MemoryWorkerContext> context) {
  const MemoryWorker& worker = *context->worker;
  for (;;) {
    co_await worker.wait_for_work();
    auto taken = worker.take_pending();
    // Runs before the batch is counted, because it adds to it.
    if (taken.catch_up && context->learning()) co_await catch_up_pass(*context, taken.jobs);
    // Adds the whole batch at once: one pending job and two found make 3, and the guard in
    // process_job takes one off as each ends.
    worker.add_in_flight(taken.jobs.size());
    while (!taken.jobs.empty()) {
      // Taking the node out of the map lets the job be moved, not copied, and shortens the batch
      // before the job runs.
      auto node = taken.jobs.extract(taken.jobs.begin());
      co_await process_job(*context, std::move(node.mapped()));
    }
    // Told only after the jobs found have been processed, and also when the pass was left out
    // because learning was off; the switch is read afresh for it.
    if (taken.catch_up) worker.finish_catch_up(context->learning());
  }
}

}  // namespace dovek_runtime::memory_worker
