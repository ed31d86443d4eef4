/*
 * Prepares captured repositories as run inputs, asks the person for consent, uploads the bundles
 * and releases them again. The random file id given to a source at creation ties the steps
 * together: the upload, the receipt check and the release all use it. Uploading does not ask for
 * consent itself, so a caller has to await confirm_source_sharing first and go on only if it
 * succeeds. Failures travel as error text, except in a release, which only logs them.
 */
#include "dovek-runtime/cloud_tasks/source_snapshot.h"

#include <stop_token>

#include "agents-client/rest_client.h"
#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-runtime/cloud_tasks/agents_error.h"
#include "dovek-runtime/cloud_tasks/host.h"
#include "formats/base64.h"
#include "formats/uuid.h"
#include "fs/file.h"
#include "log/log.h"
#include "text/debug.h"

namespace dovek_runtime::cloud_tasks::source_snapshot {

using dovek_agents_client::client::ManagedAgentsClient;
using dovek_agents_client::error::AgentsError;

namespace {
constexpr std::string_view kTarget = "dovek_runtime::cloud_tasks::source_snapshot";
// Used twice: for the sum of all sources before the person is asked, and for each bundle file as
// it is read.
constexpr uint64_t kUploadLimit = 64ull * 1024 * 1024;
}  // namespace

std::expected<PreparedSource, std::string> PreparedSource::create(std::string name, std::string path,
                                                                  std::vector<std::string> untracked,
                                                                  std::string description,
                                                                  velmora_source_snapshot::Snapshot snapshot) {
  auto id = dovek_formats::Uuid::v4();
  if (!id) return std::unexpected(id.error().message);
  // Copies what it needs out of the snapshot, so it has to be built before the snapshot is moved
  // into the result below.
  dovek_agents_client::wire::RunSource source{.name = std::move(name),
                                              .file_id = id->to_string(),
                                              .sha256 = snapshot.sha256,
                                              .size = snapshot.size,
                                              .commit = snapshot.commit,
                                              .tree = snapshot.tree,
                                              .base_commit = snapshot.base_commit,
                                              .original_head = snapshot.original_head};
  return PreparedSource{.snapshot = std::move(snapshot),
                        .source = std::move(source),
                        .path = std::move(path),
                        .untracked = std::move(untracked),
                        .description = std::move(description)};
}

std::string sharing_notice(const std::vector<PreparedSource>& sources) {
  std::string text =
      "Temporary source upload; expires within one hour.\nOriginal Git history, hooks and configuration are "
      "excluded.\n";
  for (const auto& s : sources) {
    text += "\n" + dovek_text::debug_quoted(s.source.name) + " (" + dovek_text::debug_quoted(s.path) + ")\n" +
            s.description + "; " + std::to_string(s.source.size) + " bytes\nSHA-256: " + s.source.sha256 +
            "\nSelected untracked files:\n";
    // Written so that the heading is never left with nothing under it.
    if (s.untracked.empty()) text += "  none\n";
    for (const auto& file : s.untracked) text += "  " + dovek_text::debug_quoted(file) + "\n";
  }
  return text;
}

// Host and sources are held by reference, so both must outlive the wait for the answer.
dovek_async::Async<std::expected<void, std::string>> confirm_source_sharing(
    CloudTaskHost& host, std::string kind_name, const std::vector<PreparedSource>& sources,
    dovek_execution_contracts::cancel::CancelToken cancel) {
  if (sources.empty()) co_return std::expected<void, std::string>{};
  uint64_t total = 0;
  for (const auto& s : sources) total += s.source.size;
  // Exactly 64 MiB passes. Two sources of 40 MiB are refused although each would fit alone, and
  // the person is not asked.
  if (total > kUploadLimit) co_return std::unexpected("Run sources exceed the 64 MiB upload limit");
  auto asking = host.approve({.tool = std::move(kind_name), .summary = sharing_notice(sources)}, std::move(cancel));
  // A false answer gives this one error, whatever made the host return it.
  if (!co_await std::move(asking)) co_return std::unexpected("Source sharing cancelled");
  co_return std::expected<void, std::string>{};
}

// One failed release does not stop the others, and the caller is not told of it.
void release_sources(const ManagedAgentsClient& client, const std::string& token, const std::string& org_id,
                     const std::string& run_id, const std::vector<PreparedSource>& sources) {
  for (const auto& s : sources) {
    auto released = client.release_run_input(token, s.source.file_id, {.org_id = org_id, .run_id = run_id});
    if (!released)
      dovek_log::warn(kTarget, "Temporary source release deferred to expiry",
                      {{"error", released.error().to_string()}});
  }
}

namespace {

// The whole upload, blocking; `stop` fires with the run's cancellation.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> upload_blocking(
    const ManagedAgentsClient& client, const std::string& token, const std::optional<std::string>& org_id,
    const std::string& run_id, const std::vector<PreparedSource>& sources, std::stop_token stop) {
  // Stays empty when there are no sources, and the call then succeeds without an organisation.
  std::optional<std::string> organization;
  bool accepted = false;
  // The error exits below all go through here. A requested stop replaces the text, so an upload
  // broken off by cancellation is not reported as a service error.
  auto fail = [&](std::string text) -> std::expected<std::optional<std::string>, std::string> {
    if (stop.stop_requested()) text = "Source upload cancelled";
    // Asks for the release of the whole list, not just the accepted part: if the second of three
    // uploads fails, three releases are sent. The organisation from the last good receipt is
    // preferred to the requested one.
    if (accepted) release_sources(client, token, organization.value_or(org_id.value_or("")), run_id, sources);
    return std::unexpected(std::move(text));
  };
  for (const auto& s : sources) {
    // Checked before each bundle, so a run cancelled between uploads does not read and encode
    // another one.
    if (stop.stop_requested()) return fail("Source upload cancelled");
    auto bytes =
        dovek_fs::file::read_regular_file(s.snapshot.bundle_path, {.max_bytes = kUploadLimit, .follow_links = true});
    if (!bytes) return fail(bytes.error().message());
    dovek_agents_client::wire::RunInputUpload body{.org_id = org_id,
                                                   .run_id = run_id,
                                                   .sha256 = s.source.sha256,
                                                   .content_base64 = dovek_formats::base64::encode(*bytes)};
    bytes->clear();
    auto receipt = client.upload_run_input(token, s.source.file_id, body, stop);
    if (!receipt) return fail(engine_error(receipt.error()).to_string());
    // The organisation is compared only if the caller named one; otherwise the service's choice is
    // taken from the receipt.
    bool matches = receipt->file_id == s.source.file_id && receipt->sha256 == s.source.sha256 &&
                   receipt->size == s.source.size && (!org_id || receipt->organization_id == *org_id);
    if (!matches) return fail(engine_error(AgentsError::ReceiptMismatch{}).to_string());
    // Set only after the receipt matches; from here on a failure has something to release.
    accepted = true;
    organization = receipt->organization_id;
  }
  return organization;
}

}  // namespace

dovek_async::Async<std::expected<std::optional<std::string>, std::string>> upload_sources(
    const ManagedAgentsClient& client, std::string token, std::optional<std::string> org_id, std::string run_id,
    const std::vector<PreparedSource>& sources, dovek_execution_contracts::cancel::CancelToken cancel,
    dovek_async::Executor blocking) {
  // Declared before the subscription, whose callback refers to it, so that it is destroyed after
  // the subscription.
  std::stop_source stop;
  auto subscription = cancel.on_cancel([&stop] { stop.request_stop(); });
  // The lambda refers to this coroutine's parameters, which live until the await below ends. The
  // client and the sources belong to the caller and must last as long.
  auto op = dovek_async::run_blocking(std::move(blocking), [&, stop_token = stop.get_token()] {
    return upload_blocking(client, token, org_id, run_id, sources, stop_token);
  });
  co_return co_await std::move(op);
}

}  // namespace dovek_runtime::cloud_tasks::source_snapshot
