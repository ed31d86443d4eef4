#pragma once

// A plugin revision: one immutable version of a plugin package on disk, proven to be exactly the
// revision it claims. The revision id is the digest of the provenance record, which holds the
// content digest of every other file, so one id fixes every byte of the package.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/codec_fwd.h"
#include "velmora-plugins/error.h"
#include "velmora-plugins/manifest.h"

namespace velmora_plugins::revision {

// Package layout.
inline constexpr std::string_view kManifestPath = ".velmora-plugin/plugin.json";
inline constexpr std::string_view kProvenancePath = ".velmora-plugin/provenance.json";
inline constexpr uint64_t kMaxManifestBytes = 262'144;
inline constexpr uint64_t kMaxProvenanceBytes = 16'777'216;
inline constexpr uint64_t kMaxCommandBytes = 32'000;
inline constexpr uint64_t kMaxEntries = 8'192;  // the root directory included
inline constexpr uint32_t kMaxDepth = 35;       // a file in the root is at level 1
inline constexpr uint64_t kMaxFileBytes = 16'777'216;
inline constexpr uint64_t kMaxPackageBytes = 68'157'440;

struct SourcePin {
  std::string repository;
  std::string commit;
  friend bool operator==(const SourcePin&, const SourcePin&) = default;
};

struct Author {
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> url;
  friend bool operator==(const Author&, const Author&) = default;
};

// `.velmora-plugin/provenance.json`, read strictly; `plugin`, `plugin_path` and `selected_paths`
// are carried and hashed, not interpreted.
struct Provenance {
  uint32_t schema_version = 0;
  SourcePin source;
  std::optional<SourcePin> marketplace;
  std::string plugin;
  std::string plugin_path;
  std::vector<std::string> selected_paths;
  std::string sha256;  // the content digest
  std::optional<Author> author;
  std::optional<std::string> license;
  std::vector<std::string> executable_paths;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct RevisionFile {
  std::string contents;
  bool executable = false;
  friend bool operator==(const RevisionFile&, const RevisionFile&) = default;
};

// Every regular file but the provenance record, by package-relative path in byte order.
using Files = std::map<std::string, RevisionFile>;

struct Revision {
  std::string id;
  manifest::Manifest manifest;
  Provenance provenance;
  Files files;

  // Proves the tree at `root` to be the revision `expected_id` and returns it with every file in
  // memory; the first failure ends it. Blocking; it only reads.
  [[nodiscard]] static std::expected<Revision, error::Error> open(const std::filesystem::path& root,
                                                                  std::string_view expected_id);
};

// Reads provenance.json strictly; any failure is Json.
[[nodiscard]] std::expected<Provenance, error::Error> parse_provenance(std::string_view bytes);
// The compact canonical JSON of the provenance record that the revision id covers.
std::string revision_record(const Provenance& provenance);
// The revision id: 64 lowercase hexadecimal digits.
std::string revision_record_digest(const Provenance& provenance);
// The content digest of `files`: 64 lowercase hexadecimal digits.
std::string content_digest(const Files& files);
// Walks the whole tree below `canonical_root`, reads every file, checks its execute bits against
// the provenance and the content digest against `expected_digest`; gives the files but the
// provenance record.
[[nodiscard]] std::expected<Files, error::Error> verify_content(const std::filesystem::path& canonical_root,
                                                                std::string_view expected_digest,
                                                                const Provenance& provenance);

}  // namespace velmora_plugins::revision

DOVEK_DECLARE_CODEC(velmora_plugins::revision::SourcePin);
DOVEK_DECLARE_CODEC(velmora_plugins::revision::Author);
DOVEK_DECLARE_CODEC(velmora_plugins::revision::Provenance);
