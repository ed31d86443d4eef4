/*
 * Picks captured log events whose message matches exactly and reads a field of an event by name.
 */
#pragma once

// Test helpers over captured log events.

#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace dovek_session_store::log_testing {

inline std::vector<dovek_log::Event> with_message(const dovek_log::Capture& capture, std::string_view message) {
  std::vector<dovek_log::Event> out;
  for (auto& e : capture.events()) {
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}

inline std::string field(const dovek_log::Event& e, std::string_view name) {
  for (const auto& [k, v] : e.fields) {
    if (k == name) return v;
  }
  // An absent field and one stored as empty text look the same to the caller.
  return {};
}

}  // namespace dovek_session_store::log_testing
