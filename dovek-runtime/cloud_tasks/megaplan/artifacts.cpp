/*
 * Waits for a cloud run's record and stores what it produced as local files. retrieve_and_store
 * obtains the record, interrupting the run first when it has not ended by itself; save_artifacts
 * then decodes the patches, writes them and a manifest through write_artifact, and words the
 * outcome. Blocking work goes to the given executor, and its lambdas borrow locals of the
 * coroutine that awaits them. Files are not overwritten, so saving the same record again succeeds
 * and differing bytes are refused.
 */
#include "dovek-runtime/cloud_tasks/megaplan/artifacts.h"

#include <fcntl.h>

#include <system_error>
#include <utility>

#include "agents-client/rest_client.h"
#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-runtime/cloud_tasks/megaplan/result.h"
#include "formats/base64.h"
#include "formats/record.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "text/debug.h"

namespace dovek_runtime::cloud_tasks::megaplan::result {

using Kind = RunOutcome::Kind;

constexpr auto describe(dovek_formats::tag_t<ManifestEntry>) {
  using namespace dovek_formats;
  using T = ManifestEntry;
  return record<T>("ManifestEntry", req("name", &T::name), req("base_commit", &T::base_commit),
                   req("base_tree", &T::base_tree), req("patch", &T::patch));
}

namespace {

// Counted on the decoded bytes and inclusive: 2097152 bytes pass, 2097153 do not.
constexpr size_t kPatchLimit = 2 * 1024 * 1024;
constexpr std::string_view kArtifactsLine =
    "Code artifacts are saved locally; no checkout changes were applied. Check each base tree against the local "
    "repository before applying its patch.\n";

// The bytes go to a temporary file in the target's own directory, are synced and then renamed into
// place, so the target does not show half-written content. A failed write, sync or rename removes
// the temporary file.
[[nodiscard]] std::expected<void, std::string> write_once(const std::filesystem::path& path, const std::string& bytes) {
  if (path.empty() || path == path.root_path()) return std::unexpected("Missing artifact directory");
  std::filesystem::path dir = path.parent_path();
  if (dir.is_relative()) {
    std::error_code ec;
    dir = std::filesystem::current_path(ec) / dir;
  }
  auto made = dovek_fs::file::make_temp_file(dir, O_WRONLY, 0644);
  if (!made) return std::unexpected(made.error().message());
  std::optional<dovek_fs::file::Fd> fd = std::move(made->fd);
  const std::filesystem::path& temp = made->path;
  auto discard = [&temp] { (void)dovek_fs::file::remove_file(temp); };
  if (auto w = dovek_fs::file::write_all(fd->get(), bytes); !w) {
    discard();
    return std::unexpected(w.error().message());
  }
  if (auto s = dovek_fs::file::full_sync(fd->get()); !s) {
    discard();
    return std::unexpected(s.error().message());
  }
  (void)fd->close();
  auto moved = dovek_fs::file::rename_no_replace(temp, path);
  if (moved) return {};
  discard();
  if (moved.error().kind() != dovek_fs::io::ErrorKind::AlreadyExists)
    return std::unexpected("failed to persist temporary file: " + moved.error().message());
  // One byte above the expected size is enough to tell a longer file apart: for 3 bytes the limit
  // is 4. A symbolic link at the path is not followed, so what it points to does not count as the
  // artifact.
  auto existing = dovek_fs::file::read_regular_file(path, {.max_bytes = bytes.size() + 1, .follow_links = false});
  if (existing && *existing == bytes) return {};
  return std::unexpected("Existing artifact differs from cloud result");
}

}  // namespace

dovek_async::Async<std::expected<void, std::string>> write_artifact(std::filesystem::path path, std::string bytes,
                                                                    dovek_async::Executor blocking) {
  std::optional<std::expected<void, std::string>> out;
  // A standard exception from the blocking work becomes an ordinary error, so callers have one
  // failure path to handle.
  try {
    auto writing = dovek_async::run_blocking(std::move(blocking), [&] { return write_once(path, bytes); });
    out = co_await std::move(writing);
  } catch (const std::exception&) {
    out = std::unexpected("background task failed");
  }
  co_return std::move(*out);
}

dovek_async::Async<RunOutcome> save_artifacts(std::filesystem::path root, std::string run_id,
                                              dovek_agents_client::wire::RunRecord record, RunOutcome outcome,
                                              dovek_async::Executor blocking) {
  // Only a Ready outcome passes its own closing text on; for other kinds a fixed sentence stands
  // in, and the outcome has no further influence on the result.
  const std::string report = outcome.kind == Kind::Ready ? outcome.message : "Cloud task completed.";
  const std::filesystem::path dir = root / run_id;
  auto failed = [&run_id](const std::string& error) {
    return RunOutcome::of(Kind::RemoteFailed, "Could not save cloud result for " + run_id + ": " + error);
  };
  auto making = dovek_async::run_blocking(blocking, [&dir]() -> std::expected<void, std::string> {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(dovek_fs::io::IoError::from_errno(ec.value()).message());
    return {};
  });
  if (auto made = co_await std::move(making); !made) co_return failed(made.error());
  std::string artifacts(kArtifactsLine);
  std::vector<ManifestEntry> manifest;
  for (size_t i = 0; i < record.source_results.size(); ++i) {
    const auto& r = record.source_results[i];
    auto patch = dovek_formats::base64::decode(r.patch_base64);
    if (!patch) co_return failed("Invalid patch encoding");
    if (patch->size() > kPatchLimit) co_return failed("Patch exceeds size limit");
    // Named by position, so a repository name does not become part of a path and two results with
    // one name do not collide; the first is 0.patch.
    std::string file = std::to_string(i) + ".patch";
    auto writing = write_artifact(dir / file, std::move(*patch), blocking);
    if (auto written = co_await std::move(writing); !written) co_return failed(written.error());
    artifacts += "- " + r.name + ": " + (dir / file).string() + " (base commit " + r.base_commit + ", base tree " +
                 r.base_tree + ")\n";
    manifest.push_back({.name = r.name, .base_commit = r.base_commit, .base_tree = r.base_tree, .patch = file});
  }
  // Written after the patches: a failure above returns before the manifest would name a file that
  // was not stored.
  auto writing = write_artifact(dir / "manifest.json", dovek_formats::to_json_pretty(manifest), blocking);
  if (auto written = co_await std::move(writing); !written) co_return failed(written.error());
  // The record's status decides, not the way the run's events ended: a TimedOut outcome with a
  // succeeded record becomes Ready.
  if (record.status == "succeeded") co_return RunOutcome::of(Kind::Ready, artifacts + "\n\n" + report);
  std::string detail = record.error ? *record.error : record.status;
  std::string sandbox = record.sandbox_id ? "Some(" + dovek_text::debug_quoted(*record.sandbox_id) + ")" : "None";
  co_return RunOutcome::of(Kind::RemoteFailed, "Cloud task " + run_id + ": " + detail + ". Sandbox: " + sandbox +
                                                   "\n\n" + artifacts + "\n\n" + report);
}

namespace {

// Kinds that end the following of a run without showing that the remote work has ended.
bool is_stopped(const RunOutcome& o) {
  return o.kind == Kind::LostConnection || o.kind == Kind::TimedOut || o.kind == Kind::Cancelled;
}

}  // namespace

dovek_async::Async<RunOutcome> retrieve_and_store(const dovek_agents_client::client::ManagedAgentsClient& client,
                                                  std::string token, std::string session_id, std::string run_id,
                                                  std::filesystem::path root, RunOutcome outcome,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  dovek_execution_contracts::cancel::CancelToken cancel,
                                                  dovek_async::Executor blocking) {
  auto interrupt = [&]() -> dovek_async::Async<void> {
    auto sending = dovek_async::run_blocking(blocking, [&] { client.interrupt_session(token, session_id); });
    co_await std::move(sending);
  };
  std::optional<WaitOutcome> got;
  if (!is_stopped(outcome)) {
    std::optional<WaitOutcome> first;
    // Index 0 is the wait, whose result lands in first; the other index is the cancellation.
    auto racing = dovek_async::first_of(
        dovek_async::into(wait_for_run(client, token, run_id, run_id, deadline, blocking), first), cancel.cancelled());
    size_t won = co_await std::move(racing);
    // A wait that timed out or lost to the cancellation leaves got empty and goes on to the
    // interruption; a failed one ends here, with no interruption.
    if (won == 0 && first && !std::holds_alternative<TimedOut>(*first)) {
      if (const auto* f = std::get_if<Failed>(&*first)) co_return RunOutcome::of(Kind::RemoteFailed, f->text);
      got = std::move(first);
    }
  }
  if (!got) {
    auto interrupting = interrupt();
    co_await std::move(interrupting);
    // This wait has its own 240 seconds and does not race the cancellation, so a cancelled or late
    // run can still have its results stored.
    auto waiting = wait_for_run(client, token, run_id, run_id,
                                std::chrono::steady_clock::now() + std::chrono::seconds(240), blocking);
    auto second = co_await std::move(waiting);
    if (const auto* f = std::get_if<Failed>(&second)) co_return RunOutcome::of(Kind::RemoteFailed, f->text);
    if (std::holds_alternative<TimedOut>(second)) co_return RunOutcome::of(Kind::TimedOut);
    got = std::move(second);
  }
  // Failed and TimedOut have returned by now on both paths, which is what lets the record be taken
  // as Ended without a check.
  auto saving = save_artifacts(std::move(root), std::move(run_id), std::move(std::get<Ended>(*got).record),
                               std::move(outcome), std::move(blocking));
  co_return co_await std::move(saving);
}

}  // namespace dovek_runtime::cloud_tasks::megaplan::result

DOVEK_DEFINE_RECORD_CODEC(dovek_runtime::cloud_tasks::megaplan::result::ManifestEntry);
