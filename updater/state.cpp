#include "updater/state.h"

#include <chrono>
#include <system_error>

#include "formats/record.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "log/log.h"

namespace dovek_updater {

namespace state {

constexpr auto describe(dovek_formats::tag_t<UpdateStatus>) {
  return dovek_formats::enumeration<UpdateStatus>(
      "UpdateStatus", {"up_to_date", "installed", "no_permission", "unsupported", "failed"});
}

constexpr auto describe(dovek_formats::tag_t<UpdateState>) {
  using namespace dovek_formats;
  using T = UpdateState;
  return record<T>("UpdateState", req("schema_version", &T::schema_version),
                   opt("last_checked_at", &T::last_checked_at, kWriteNull), req("current_version", &T::current_version),
                   opt("latest_version", &T::latest_version, kWriteNull), req("last_status", &T::last_status),
                   req("message", &T::message), req("updated_at", &T::updated_at));
}

std::string_view status_name(UpdateStatus s) {
  static constexpr auto d = describe(dovek_formats::tag<UpdateStatus>);
  return d.names[static_cast<size_t>(s)];
}

std::optional<UpdateStatus> status_of(OutcomeKind k) {
  switch (k) {
    case OutcomeKind::UpToDate:
      return UpdateStatus::UpToDate;
    case OutcomeKind::Installed:
      return UpdateStatus::Installed;
    case OutcomeKind::NoPermission:
      return UpdateStatus::NoPermission;
    case OutcomeKind::Unsupported:
      return UpdateStatus::Unsupported;
    case OutcomeKind::Failed:
      return UpdateStatus::Failed;
    case OutcomeKind::NotAttempted:
    case OutcomeKind::Busy:
      break;
  }
  return std::nullopt;
}

std::optional<UpdateState> UpdateState::read(const std::filesystem::path& path) {
  auto text = dovek_fs::file::read_regular_file(path);
  if (!text) return std::nullopt;
  auto state = dovek_formats::from_json<UpdateState>(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::string UpdateState::to_text() const { return dovek_formats::to_json_pretty(*this); }

}  // namespace state

void persist_state(const std::filesystem::path& update_dir, const UpdateOutcome& outcome) {
  auto status = state::status_of(outcome.kind);
  if (!status) return;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  uint64_t now = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  auto fail = [](const std::string& e) {
    dovek_log::warn("dovek_updater", "failed to persist update state", {{"error", e}});
  };
  std::error_code ec;
  std::filesystem::create_directories(update_dir, ec);
  if (ec) return fail(ec.message());
  state::UpdateState s{.schema_version = 1,
                       .last_checked_at = now,
                       .current_version = outcome.current_version,
                       .latest_version = outcome.latest_version,
                       .last_status = *status,
                       .message = outcome.message,
                       .updated_at = now};
  std::string text;
  try {
    text = s.to_text();
  } catch (const dovek_formats::WriteFailure& f) {
    return fail(f.message);
  }
  if (auto ok = dovek_fs::atomic::atomic_write(update_dir / "version.json", text); !ok) fail(ok.error().message());
}

}  // namespace dovek_updater
