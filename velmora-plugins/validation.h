#pragma once

// The checks a manifest's values and a package's paths must pass: the package-relative path rule
// and the key under which two paths collide on a case-insensitive or normalising file system.

#include <expected>
#include <string>
#include <string_view>

#include "velmora-plugins/error.h"

namespace velmora_plugins::validation {

// A path safe to join to a package directory on any file system: 1 to 512 bytes, no control
// characters or `"*:<>?\|`, `/`-separated non-empty segments none of which ends in a space or a
// dot, and no reserved device name as a segment's stem. A pure text check that never rewrites
// the path. Invalid ("resource_path", "expected a normalized relative path without traversal").
[[nodiscard]] std::expected<void, error::Error> relative_path(std::string_view path);

// NFC, then the full Unicode upper case, then NFC again: two paths with equal keys name one file
// on a file system that folds case or normalisation. Text that is not UTF-8 is its own key.
std::string collision_key(std::string_view path);

}  // namespace velmora_plugins::validation
