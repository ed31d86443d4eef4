#pragma once

// This machine's remote-control settings, kept in app-server/remote-control.toml.

#include <expected>
#include <optional>
#include <string>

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

  // The stored settings; none when the file does not exist.
  [[nodiscard]] static std::expected<std::optional<RemoteControl>, Error> load(const dovek_config::paths::Paths& paths);
};

}  // namespace dovek_remote::config

DOVEK_DECLARE_CODEC(dovek_remote::config::RemoteControl);
