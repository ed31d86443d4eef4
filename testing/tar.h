#pragma once

// Gzip-compressed ustar archives written in memory, for tests of what unpacks them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovek_testing {

struct TarEntry {
  TarEntry(std::string p, std::string c, char t = '0') : path(std::move(p)), content(std::move(c)), type(t) {}
  std::string path;                     // at most 100 bytes
  std::string content;                  // a file's bytes, a link's target
  char type = '0';                      // '0' file, '5' directory, '2' symbolic link, '1' hard link, '6' FIFO
  std::optional<uint64_t> header_size;  // a size written into the header instead of the content's
  std::optional<unsigned> mode;         // 0755 for directories and 0644 for the rest when none
};

// A gzip-compressed ustar archive of the entries, in order.
std::string tar_gz(const std::vector<TarEntry>& entries);

// `raw` compressed with gzip.
std::string gzip(const std::string& raw);

}  // namespace dovek_testing
