#pragma once

// The toolchain manifest: one build of NORV with its Node and npm for one host, the archive it
// comes in and every file of the unpacked tree. Its revision is the SHA-256 of its exact bytes.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-toolchain/error.h"
#include "formats/codec_fwd.h"

namespace dovek_toolchain::manifest {

inline constexpr uint64_t kManifestLimit = 4194304;
inline constexpr std::string_view kHostTarget = "aarch64-apple-darwin";

// NORV's capability report, as the manifest records it and as `norv capabilities` prints it.
struct Capabilities {
  uint32_t schema_version = 0;
  std::string cli_version;
  std::string source_revision;
  std::string runtime_version;
  std::string target;
  uint32_t canvas_protocol = 0;
  std::vector<std::string> features;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct Archive {
  std::string name;
  std::string sha256;
  uint64_t size = 0;
};

struct File {
  std::string sha256;
  uint64_t size = 0;
  bool executable = false;
};

struct Manifest {
  uint32_t schema_version = 0;
  bool development = false;
  std::string target;
  Capabilities norv;
  std::string node_version;
  std::string npm_version;
  Archive archive;
  std::map<std::string, File> files;  // by path, in byte order

  // Checks `bytes` against the expected revision, then reads and checks them.
  [[nodiscard]] static std::expected<Manifest, Error> parse(std::string_view bytes, std::string_view expected_revision);
};

// Reads a capability report strictly (every member, nothing unknown, nothing after it).
[[nodiscard]] std::expected<Capabilities, Error> parse_capabilities(std::string_view bytes);

// The lower-case hexadecimal SHA-256 of `bytes`.
std::string digest(std::string_view bytes);
// Exactly 64 characters 0-9, a-f.
bool is_revision(std::string_view s);
// The metadata of `path`, not following a link: Io when unreadable, Invalid("expected a regular
// file") when it is anything but a regular file.
[[nodiscard]] std::expected<struct stat, Error> regular_file(const std::filesystem::path& path);
// A relative path that cannot leave its base: 1 to 512 bytes, at most 32 segments, none empty,
// "." or "..", only ASCII letters, digits and + - . @ _.
bool safe_path(std::string_view path);

}  // namespace dovek_toolchain::manifest

DOVEK_DECLARE_CODEC(dovek_toolchain::manifest::Capabilities);
DOVEK_DECLARE_CODEC(dovek_toolchain::manifest::Archive);
DOVEK_DECLARE_CODEC(dovek_toolchain::manifest::File);
DOVEK_DECLARE_CODEC(dovek_toolchain::manifest::Manifest);
