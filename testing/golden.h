#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "env/environment.h"

namespace dovek_testing {

// The repository's top directory, for test data kept beside the sources.
std::filesystem::path source_dir();

// A unified-style line diff of two texts ("--- expected", "+++ actual", "@@" hunks with three
// lines of context); empty when the texts are equal.
std::string unified_diff(std::string_view expected, std::string_view actual);

// Compares `actual` with the golden file at `path` (relative paths are taken from the
// repository's top). With VELMORA_UPDATE_GOLDEN=1 in `env` (by default the process environment)
// the file is rewritten with `actual` instead, and the comparison passes.
::testing::AssertionResult matches_golden(const std::filesystem::path& path, std::string_view actual,
                                          const dovek_env::Environment& env = dovek_env::Environment::capture());

}  // namespace dovek_testing
