/*
 * Formats memory-store data as text: a range-checked UTC time and the failure line that embeds it.
 */
#include "dovek-cli/memory_view.h"

#include <chrono>
#include <cstdio>

namespace velmora::cmd::memory {

std::string format_timestamp(int64_t unix_seconds) {
  // The first second of year 0000 and the last of 9999; within them the year has four digits and
  // the text always fits `buf`.
  constexpr int64_t kFirst = -62'167'219'200, kLast = 253'402'300'799;
  if (unix_seconds < kFirst || unix_seconds > kLast) return "invalid timestamp";
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  // `floor` rounds down before 1970 too: -1 gives 1969-12-31 with 23:59:59 left over, never a
  // negative time of day.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

std::string active_job_line(const ActiveFailure& f) {
  return std::string("active ") + (f.operation == MemoryOperation::Consolidation ? "consolidation" : "extraction") +
         "/" + (f.scope == MemoryScope::Project ? "project" : "global") + " " + f.category + " at " +
         format_timestamp(f.at);
}

}  // namespace velmora::cmd::memory
