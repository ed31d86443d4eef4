#pragma once

// version.json: what the last update run that got past the lock ended with, for status lines.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/error.h"

namespace dovek_updater {

namespace state {

// An outcome kind as written; `Busy` is never written.
enum class UpdateStatus : uint8_t { UpToDate, Installed, NoPermission, Unsupported, Failed };

std::string_view status_name(UpdateStatus s);
std::optional<UpdateStatus> status_of(OutcomeKind k);

struct UpdateState {
  uint32_t schema_version = 1;
  std::optional<uint64_t> last_checked_at;  // Unix seconds
  std::string current_version;
  std::optional<std::string> latest_version;
  UpdateStatus last_status = UpdateStatus::Failed;
  std::string message;
  uint64_t updated_at = 0;

  // None when the file is missing, unreadable or not a valid state.
  static std::optional<UpdateState> read(const std::filesystem::path& path);
  // The file's bytes: pretty-printed, members in their fixed order, no final line feed. Throws
  // the record layer's WriteFailure for text that is not UTF-8.
  std::string to_text() const;
};

}  // namespace state

// Writes <update dir>/version.json for every outcome but `Busy`; a failure is logged, never
// returned, and leaves the previous file in place.
void persist_state(const std::filesystem::path& update_dir, const UpdateOutcome& outcome);

}  // namespace dovek_updater
