#pragma once

// Admission of user input into a live session: the checks every input passes before the engine
// sees it, and the session's record of the input ids already used.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::live {

// `id` is a UUID written exactly as 36 lower-case hyphenated characters (code 3 otherwise).
[[nodiscard]] std::expected<void, dovek_protocol::v1::Error> canonical_id(std::string_view id);

// The request's input for the session `thread_id`, checked in a fixed order: present, not empty,
// at most 10 attachments, the right thread, a canonical id.
[[nodiscard]] std::expected<dovek_protocol::v1::TurnInput, dovek_protocol::v1::Error> checked_input(
    std::string_view thread_id, std::string_view requested_thread,
    const std::optional<dovek_protocol::v1::TurnInput>& input);

// Every input id a session has used, its saved turns' ids among them: an id names one input for
// the whole life of the session. Touched only on the session's loop.
class InputIds {
 public:
  explicit InputIds(std::set<std::string> seeded = {}) : used_(std::move(seeded)) {}

  // Records `id`; refused (code 4) when it was used before.
  [[nodiscard]] std::expected<void, dovek_protocol::v1::Error> claim(const std::string& id) const;
  // Records `id` drawn by the server itself; one already present is no failure.
  void record(const std::string& id) const;
  bool contains(const std::string& id) const;

 private:
  mutable std::set<std::string> used_;
};

}  // namespace dovek_app_server::live
