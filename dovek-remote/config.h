#pragma once

// This machine's remote-control settings, kept in app-server/remote-control.toml.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dovek-remote/error.h"
#include "formats/codec_fwd.h"

namespace dovek_config::paths {
class Paths;
}

namespace dovek_remote::config {

struct RemoteControl {
  bool enabled = true;
  std::string installation_id;  // as stored: never normalised
  std::string name;             // as stored: not checked on reading

  // Fresh settings for `name` (checked) with a new identity, enabled. Nothing is written.
  [[nodiscard]] static std::expected<RemoteControl, Error> create(std::string_view name);
  // The stored settings; none when the file does not exist.
  [[nodiscard]] static std::expected<std::optional<RemoteControl>, Error> load(const dovek_config::paths::Paths& paths);
  // The stored settings only while they are enabled.
  [[nodiscard]] static std::expected<std::optional<RemoteControl>, Error> load_enabled(
      const dovek_config::paths::Paths& paths);
  // Replaces the settings file, owner-only.
  [[nodiscard]] std::expected<void, Error> save(const dovek_config::paths::Paths& paths) const;
  // Gives this machine a new identity after the relay removed it: only when the stored id is
  // still `installation_id` byte for byte (nobody renewed it meanwhile); whether it did.
  [[nodiscard]] static std::expected<bool, Error> retire(const dovek_config::paths::Paths& paths,
                                                         std::string_view installation_id);
  // Disables stored, enabled settings keeping their identity; writes nothing otherwise.
  [[nodiscard]] static std::expected<void, Error> turn_off(const dovek_config::paths::Paths& paths);
};

inline constexpr size_t kMaxNameChars = 128;

// The name trimmed of white space, when it is 1 to 128 characters.
[[nodiscard]] std::expected<std::string, Error> checked_name(std::string_view name);

}  // namespace dovek_remote::config

DOVEK_DECLARE_CODEC(dovek_remote::config::RemoteControl);
