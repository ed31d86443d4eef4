#pragma once

// The bytes of one projects catalog file: its version and its projects, in stored order.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/errors.h"

namespace dovek_app_server::projects::store {

struct StoredProject {
  std::string id;  // a random version-4 UUID, lower-case and hyphenated
  std::string name;
  std::vector<std::string> roots;  // full paths on this machine
  int64_t created_at = 0;          // whole seconds since the Unix epoch
  int64_t updated_at = 0;

  friend bool operator==(const StoredProject&, const StoredProject&) = default;
};

struct File1 {
  uint32_t version = 0;  // judged by the catalog's reader, not here
  std::vector<StoredProject> projects;

  friend bool operator==(const File1&, const File1&) = default;
};

// Strict: every key required, unknown and repeated keys refused; the members may also come as
// an array in table order.
[[nodiscard]] std::expected<File1, dovek_formats::ReadError> parse_projects_document(std::string_view bytes);
// Indented by two spaces, keys in table order, no final line feed.
std::string serialize_projects_document(const File1& file);

}  // namespace dovek_app_server::projects::store

DOVEK_DECLARE_CODEC(dovek_app_server::projects::store::StoredProject);
DOVEK_DECLARE_CODEC(dovek_app_server::projects::store::File1);
