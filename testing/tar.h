#pragma once

// Gzip-compressed ustar archives written in memory, for tests of what unpacks them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovek_testing {

struct TarEntry {
  TarEntry(std::string p, std::string c, char t = '0') : path(std::move(p)), content(std::move(c)), type(t) {}
  std::string path;     // at most 100 bytes
  std::string content;  // a file's bytes, a link's target
  // '0' file, '5' directory, '2' symbolic link, '1' hard link, '6' FIFO; the content of any other
  // type ('x' and 'g' PAX records, 'L' a GNU long name, '7' a contiguous file) follows its header
  char type = '0';
  std::optional<uint64_t> header_size;  // a size written into the header instead of the content's
  std::optional<unsigned> mode;         // 0755 for directories and 0644 for the rest when none
};

// A ustar archive of the entries, in order, and the same compressed with gzip.
std::string tar(const std::vector<TarEntry>& entries);
std::string tar_gz(const std::vector<TarEntry>& entries);

// One record of a PAX extended header ('x' entry): "LEN key=value\n", LEN counting the whole
// record.
std::string pax(const std::string& key, const std::string& value);

// `raw` compressed with gzip.
std::string gzip(const std::string& raw);

}  // namespace dovek_testing
