#pragma once

// What an event-stream reader gave for a body, for fuzz targets that compare two readings of it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/sse.h"

namespace dovek_http::sse {

struct ReadOutcome {
  std::vector<Event> events;
  std::string failure;
  std::string last_id;
  std::optional<uint64_t> retry_ms;
  uint64_t dispatched = 0;

  bool operator==(const ReadOutcome& o) const {
    if (events.size() != o.events.size()) return false;
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].type != o.events[i].type || events[i].data != o.events[i].data) return false;
    }
    return failure == o.failure && last_id == o.last_id && retry_ms == o.retry_ms && dispatched == o.dispatched;
  }
};

}  // namespace dovek_http::sse
