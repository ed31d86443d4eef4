#pragma once

// The installation record: a random identifier and its creation time, made once per state root
// and then only read, so that it stays the same across restarts and updates.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "formats/time.h"

namespace dovek_config::paths {
class Paths;
}

namespace dovek_app_server::state {

struct Installation {
  std::string installation_id;
  dovek_formats::Timestamp created_at;

  friend bool operator==(const Installation&, const Installation&) = default;
};

class StateError {
 public:
  // "failed to read <path>: <error>"
  struct Read {
    std::filesystem::path path;
    std::string error;
  };
  // "failed to write <path>: <error>"
  struct Write {
    std::filesystem::path path;
    std::string error;
  };
  // "failed to parse <path>: <error>"
  struct Parse {
    std::filesystem::path path;
    std::string error;
  };
  // "failed to serialize app-server state: <error>"
  struct Serialize {
    std::string error;
  };
  using Variant = std::variant<Read, Write, Parse, Serialize>;

  template <class T>
  requires std::is_constructible_v<Variant, T> StateError(T v)
      : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return v_; }
  std::string to_string() const;

 private:
  Variant v_;
};

// The most bytes a state record of the server (installation, recovery, canvas handoff, an entry
// of the completion outbox) is read with, as for the projects catalog beside them: a larger file
// is a read failure, unparsed.
inline constexpr uint64_t kMaxRecordBytes = 4'194'304;

// `app-server/installation.json` under the state root.
std::filesystem::path installation_file(const std::filesystem::path& state_root);

// The stored record, or a new one stored first when there is none. A damaged file is an error at
// every load and is never replaced. Blocking file work: call it off the async threads.
[[nodiscard]] std::expected<Installation, StateError> load_or_create_installation(
    const dovek_config::paths::Paths& paths);

// The record in the file's own form: indented by two spaces, the time in UTC, no final line break.
[[nodiscard]] std::expected<std::string, StateError> serialize_installation(const Installation& record);
// Strict: exactly the two keys, once each.
[[nodiscard]] std::expected<Installation, std::string> parse_installation(std::string_view text);

}  // namespace dovek_app_server::state
