#pragma once

// Stores the chunks of the Pelko browser download as they arrive, never beyond the size the
// server advertised, feeding the digest that is checked once the download is whole.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "formats/digest.h"

namespace velmora::cmd::browser {

struct Download {
  uint64_t received = 0;
  uint64_t advertised = 0;
  dovek_formats::Sha256 digest;
  int fd = -1;  // the target file, open for writing; the caller's
};

inline constexpr std::string_view kOversized = "Pelko download exceeded its advertised size";
inline constexpr std::string_view kWriteFailed = "write Pelko download; check available disk space";

// One chunk, in order. A chunk that takes the total past the advertised size fails before it is
// hashed or written.
[[nodiscard]] std::expected<void, std::string> write_download_chunk(Download& download, std::string_view chunk);

}  // namespace velmora::cmd::browser
