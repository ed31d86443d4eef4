#pragma once

// What a self-update run can end with: the outcome recorded for the user, and the three kinds of
// error every updater operation shares.

#include <cstdint>
#include <optional>
#include <string>

namespace dovek_updater {

struct UpdateError {
  // `NoPermission`: the application's folder cannot be written. `Unsupported`: this installation
  // cannot be updated in place. `Other`: anything else, worded by what failed.
  enum class Kind : uint8_t { NoPermission, Unsupported, Other };
  Kind kind = Kind::Other;
  std::string message;

  static UpdateError other(std::string message) { return {Kind::Other, std::move(message)}; }
  static UpdateError unsupported(std::string message) { return {Kind::Unsupported, std::move(message)}; }
  static UpdateError no_permission(std::string message) { return {Kind::NoPermission, std::move(message)}; }
};

enum class OutcomeKind : uint8_t { NotAttempted, UpToDate, Installed, NoPermission, Unsupported, Busy, Failed };

struct UpdateOutcome {
  std::string current_version;
  std::string message;                        // one line for the user
  std::optional<std::string> latest_version;  // when the feed got that far
  OutcomeKind kind = OutcomeKind::Failed;

  static UpdateOutcome up_to_date(std::string current, std::string latest, std::string message) {
    return {std::move(current), std::move(message), std::move(latest), OutcomeKind::UpToDate};
  }
  // An error as the run records it: no latest version, `Other` as `Failed`.
  static UpdateOutcome from_error(std::string current, const UpdateError& e) {
    OutcomeKind k = e.kind == UpdateError::Kind::NoPermission  ? OutcomeKind::NoPermission
                    : e.kind == UpdateError::Kind::Unsupported ? OutcomeKind::Unsupported
                                                               : OutcomeKind::Failed;
    return {std::move(current), e.message, std::nullopt, k};
  }
};

}  // namespace dovek_updater
