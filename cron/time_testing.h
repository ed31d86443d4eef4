#pragma once

// Instants written as RFC 3339 text, for the schedule and job tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "formats/time.h"

namespace dovek_cron::time_testing {

inline dovek_formats::Timestamp at(std::string_view rfc3339) {
  auto t = dovek_formats::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(dovek_formats::Timestamp{});
}

// "none" for no instant.
inline std::string text(const std::optional<dovek_formats::Timestamp>& t) {
  if (!t) return "none";
  return dovek_formats::format_rfc3339(*t).value_or("unformattable");
}

}  // namespace dovek_cron::time_testing
