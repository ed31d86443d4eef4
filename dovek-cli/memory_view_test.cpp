/*
 * Checks the time format at its limits and the wording of the failure line.
 */
#include "dovek-cli/memory_view.h"

#include <gtest/gtest.h>

namespace velmora::cmd::memory {
namespace {

// Both limits are tested with the second just beyond them, and -1 checks that times before 1970
// count back from midnight.
TEST(MemoryView, Timestamps) {
  const struct {
    int64_t at;
    const char* text;
  } rows[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'000'000, "2023-11-14T22:13:20Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-62'167'219'200, "0000-01-01T00:00:00Z"},
      {-62'167'219'201, "invalid timestamp"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, "invalid timestamp"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_timestamp(r.at), r.text) << r.at;
}

TEST(MemoryView, ActiveJobLine) {
  // The two calls together cover both words of each enum.
  EXPECT_EQ(active_job_line({MemoryOperation::Consolidation, MemoryScope::Project, "io", 0}),
            "active consolidation/project io at 1970-01-01T00:00:00Z");
  EXPECT_EQ(active_job_line({MemoryOperation::Extraction, MemoryScope::Global, "model", 60}),
            "active extraction/global model at 1970-01-01T00:01:00Z");
}

}  // namespace
}  // namespace velmora::cmd::memory
