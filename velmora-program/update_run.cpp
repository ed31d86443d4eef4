/*
 * Runs one update attempt and turns each way it can end into an UpdateOutcome. run_update finds
 * the executable, takes the lock, calls the given install and records its result while the lock is
 * still held. The install is a parameter, with platform_install as the default that hands over to
 * the updater library. The remaining functions word progress steps, read the recorded state and
 * compare versions.
 */
#include "velmora-program/update_run.h"

#include "config/paths.h"
#include "formats/semver.h"
#include "fs/remove_on_signal.h"
#include "text/utf8.h"
#include "updater/lock.h"
#include "velmora-program/cli.h"
#include "velmora-program/exec_lines.h"

namespace velmora_program::update_run {

namespace {

// For endings that never reached the install: no latest version is known, so that field stays
// empty.
UpdateOutcome outcome(std::string message, OutcomeKind kind) {
  return UpdateOutcome{kVersion, std::move(message), std::nullopt, kind};
}

}  // namespace

std::string progress_text(const dovek_updater::UpdateProgress& event) {
  namespace p = dovek_updater::progress;
  // There is one overload for each progress type and no catch-all, so a new alternative in
  // UpdateProgress stops the build here until it has words.
  struct Words {
    std::string operator()(const p::Checking&) const { return "Checking for updates..."; }
    std::string operator()(const p::Updating& e) const {
      return "Updating Velmora from " + e.current_version + " to " + e.latest_version;
    }
    std::string operator()(const p::Downloading& e) const {
      return "Downloading release for " + e.os + "/" + e.arch + "...";
    }
    std::string operator()(const p::Verifying&) const { return "Verifying download..."; }
    std::string operator()(const p::Installing& e) const { return "Installing to " + e.target.string() + "..."; }
  };
  return std::visit(Words{}, event);
}

std::expected<UpdateOutcome, UpdateError> platform_install(const UpdateRequest& request, const Progress& progress) {
  dovek_updater::UpdateRequest r{.current_version = request.current_version,
                                 .executable = request.executable,
                                 .update_dir = request.update_dir,
                                 .release_base = request.feed_url};
  return dovek_updater::macos::install_update(r, [&](const dovek_updater::UpdateProgress& e) {
    // An empty Progress is allowed, and calling an empty std::function would throw.
    if (progress) progress(e);
  });
}

std::optional<UpdateState> read_state(const std::filesystem::path& update_dir) {
  return UpdateState::read(update_dir / "version.json");
}

std::string_view status_name(const UpdateState& state) { return dovek_updater::state::status_name(state.last_status); }

std::expected<std::optional<UpdateOutcome>, std::string> up_to_date_unless_newer(std::string_view current,
                                                                                 std::string_view feed_latest) {
  // The feed body may end in a line feed: "0.1.117\n" must become "0.1.117" before it is parsed
  // and before it is put into the outcome.
  std::string latest(dovek_text::trim_white_space(feed_latest));
  auto running = dovek_formats::SemVer::parse(current);
  if (!running) return std::unexpected("could not parse the running version " + std::string(current));
  auto offered = dovek_formats::SemVer::parse(latest);
  if (!offered) return std::unexpected("could not parse the release version " + latest);
  // Running 0.1.116 against an offered 0.1.117 gives none, meaning go on with the update. An
  // offered 0.1.116 or 0.1.115 gives UpToDate, so a feed that moves back never causes a downgrade.
  if (dovek_formats::older(*running, *offered)) return std::nullopt;
  return UpdateOutcome{std::string(current), "Velmora is up to date (" + std::string(current) + ")", latest,
                       OutcomeKind::UpToDate};
}

UpdateOutcome run_update(const dovek_config::paths::Paths& paths, const Progress& progress, const Install& install) {
  auto exe = exec_lines::current_executable();
  // This return and the two lock returns below come before persist_state, so version.json keeps
  // what an earlier run recorded.
  if (!exe) return outcome(exe.error().message, OutcomeKind::Failed);
  UpdateRequest request{kVersion, *exe, paths.update_dir(), kFeedUrl};
  auto lock = dovek_updater::lock::UpdateLock::acquire(paths.update_lock_file());
  if (!lock) return outcome("could not acquire update lock: " + lock.error().message(), OutcomeKind::Failed);
  // Two layers of result: an error means the lock could not be tried, while success with an empty
  // value means that another run holds it.
  if (!lock->has_value()) return outcome("another update is already running", OutcomeKind::Busy);
  // A run ended by Ctrl-C or a closed terminal would otherwise leave the lock, and every later
  // run would be told for two hours that another update is running. Goes before the lock does.
  dovek_fs::file::RemoveOnEndingSignal unlock_on_signal(paths.update_lock_file());
  auto installed = install(request, progress);
  UpdateOutcome result = installed ? std::move(*installed) : UpdateOutcome::from_error(kVersion, installed.error());
  // Must come while lock is in scope, or another run could write its own state in between.
  // Refusals by the install are recorded as well as successes.
  dovek_updater::persist_state(paths.update_dir(), result);
  return result;  // the lock is released after the state is written
}

}  // namespace velmora_program::update_run
