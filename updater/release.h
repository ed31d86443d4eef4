#pragma once

// The release feed, read without touching the disk or the network: which version is newer,
// which archive serves this machine, and whether the downloaded archive matches its published
// SHA-256.

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/error.h"

namespace dovek_updater {

// MAJOR.MINOR.PATCH and nothing else.
struct PlainVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  friend auto operator<=>(const PlainVersion&, const PlainVersion&) = default;
};

[[nodiscard]] std::expected<PlainVersion, UpdateError> parse_plain_version(std::string_view text);

// The archive name of the first manifest line for `os` and `arch`.
[[nodiscard]] std::expected<std::string, UpdateError> select_archive(std::string_view manifest, std::string_view os,
                                                                     std::string_view arch);

// The archive's SHA-256 against the first SHA256SUMS line naming it.
[[nodiscard]] std::expected<void, UpdateError> verify_checksum(std::string_view archive_name, std::string_view bytes,
                                                               std::string_view checksums);

// The file an update replaces: the executable itself; its bundle is found from it later.
std::filesystem::path installation_target(const std::filesystem::path& current_executable);

}  // namespace dovek_updater
