#pragma once

// Throttled progress of a tool call whose arguments are still streaming.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_core::session::input_progress {

// The turn event sent to the turn's viewers.
struct ToolInputProgress {
  std::string call_id;
  std::string name;
  uint64_t input_bytes = 0;
  std::string preview;
  friend bool operator==(const ToolInputProgress&, const ToolInputProgress&) = default;
};

// A tool call being assembled from the stream.
struct CallProgress {
  std::string_view call_id;
  std::string_view name;
  std::string_view arguments;  // received so far
};

struct InputProgress {
  std::optional<std::chrono::steady_clock::time_point> last_report;

  // A report at most every 250 ms, for calls with an id and a name.
  std::optional<ToolInputProgress> update(const CallProgress& call,
                                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
};

// The paths named by the complete header lines of a partial apply_patch argument text, at most
// three, joined with ", ".
std::string patch_preview(std::string_view arguments);

}  // namespace dovek_core::session::input_progress
