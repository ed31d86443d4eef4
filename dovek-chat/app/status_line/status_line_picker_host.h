#pragma once

// The status-line picker's choice saved: written to config.toml, in force at once, and reported in
// one line.

#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "config/paths.h"
#include "config/status_line.h"

namespace dovek_chat::app::status_line::status_line_picker_host {

inline constexpr std::string_view kSaved = "Status line saved";

// What saving the choice came to: the status line to put in force, when saved, and the line that
// reports it, "Status line saved" or "Status line unchanged: " and why.
struct Saved {
  std::optional<dovek_config::status_line::StatusLineConfig> config;
  std::string line;
};
[[nodiscard]] dovek_async::Async<Saved> save(dovek_config::paths::Paths paths, dovek_async::Executor blocking,
                                             dovek_config::status_line::Fields fields);

}  // namespace dovek_chat::app::status_line::status_line_picker_host
