/*
 * Checks the inventory rules through a table of resource lists and provenance sizes, each paired
 * with the exact text expected. No service or file is needed, because `validate_inventory` works
 * on its arguments alone.
 */
#include "dovek-runtime/plugins/download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovek_runtime::plugins::download {
namespace {

using dovek_plugins_protocol::v1::ResourceInfo;

// "ok" or the error's text, with the package error's text after " / " for a verification error.
std::string outcome(const std::vector<ResourceInfo>& resources, uint64_t provenance_size) {
  // Verification errors share one general text, so the package error is added to show which rule
  // refused the path.
  auto r = validate_inventory(resources, provenance_size);
  if (r) return "ok";
  std::string text = r.error().to_string();
  if (r.error().package_error()) text += " / " + r.error().package_error()->to_string();
  return text;
}

// Paths are numbered ("f/0", "f/1") and so distinct, which keeps the duplicate check out of the
// count and size cases.
std::vector<ResourceInfo> files(size_t n, uint64_t size = 1) {
  std::vector<ResourceInfo> out;
  for (size_t i = 0; i < n; ++i) out.push_back({.path = "f/" + std::to_string(i), .size = size});
  return out;
}

TEST(ValidateInventoryTest, Table) {
  const std::string limits = "plugin protocol response is invalid: package limits";
  const std::string inventory = "plugin protocol response is invalid: resource inventory";
  const std::string path =
      "plugin revision verification failed / invalid plugin field `resource_path`: expected a "
      "normalized relative path without traversal";
  // Equals both the limit for one file and the limit for the provenance document.
  constexpr uint64_t k16 = 16'777'216;
  // 68,156,440 bytes in five files besides a provenance of 1,000 bytes: exactly 65 MiB in all.
  std::vector<ResourceInfo> full = files(4, k16);
  // 68,156,440 - 67,108,864 leaves 1,047,576 bytes, well under the single-file limit, so one byte
  // more can only break the total.
  full.push_back({.path = "last", .size = 68'156'440 - 4 * k16});
  std::vector<ResourceInfo> over = full;
  over.back().size += 1;
  struct Case {
    std::string name;
    std::vector<ResourceInfo> resources;
    uint64_t provenance;
    std::string want;
  };
  // Where a list breaks several rules, the expected text fixes which check decides: "a/../b" is
  // also one byte too large, yet the path error is wanted, so an entry's path is checked before
  // its size.
  const std::vector<Case> cases = {
      {"empty", {}, 10, limits},
      {"8192 resources", files(8192), 10, "ok"},
      {"8193 resources", files(8193), 10, limits},
      {"provenance at its limit", files(1), k16, "ok"},
      {"provenance one byte over", files(1), k16 + 1, limits},
      {"file at its limit", files(1, k16), 10, "ok"},
      {"file one byte over", files(1, k16 + 1), 10, inventory},
      {"total at its limit", full, 1000, "ok"},
      {"total one byte over", over, 1000, limits},
      {"same path twice", {{.path = "a", .size = 1}, {.path = "a", .size = 2}}, 10, inventory},
      {"manifest listed", {{.path = ".velmora-plugin/plugin.json", .size = 1}}, 10, "ok"},
      {"provenance listed", {{.path = ".velmora-plugin/provenance.json", .size = 1}}, 10, inventory},
      {"parent directory first", {{.path = "a/../b", .size = k16 + 1}, {.path = "a", .size = 1}}, 10, path},
      {"absolute path", {{.path = "/etc/passwd", .size = 1}}, 10, path},
      {"bad path after a good one", {{.path = "a", .size = 1}, {.path = "b\\c", .size = 1}}, 10, path},
      {"executable marks unchecked", {{.path = "a", .size = 1, .executable = true}}, 10, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.resources, c.provenance), c.want) << c.name;
}

}  // namespace
}  // namespace dovek_runtime::plugins::download
