/*
 * Opens a package directory as a revision, accepting it only if its content matches the id the
 * caller expects. Two digests are chained: the id is the hash of the provenance record, and that
 * record's `sha256` is the hash of the other files with their paths and execute marks.
 * Revision::open first checks the manifest and what it names, then the record against the id, and
 * finally has verify_content read the whole tree and compare it with the record. The first failure
 * ends the work and is returned.
 */
#include "velmora-plugins/revision.h"

#include <set>

#include "formats/digest.h"
#include "formats/record.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "text/utf8.h"
#include "velmora-plugins/package.h"
#include "velmora-plugins/validation.h"
#include "velmora-plugins/walk.h"

namespace velmora_plugins::revision {

// One description reads provenance.json strictly and writes the revision record: absent
// marketplace, author and licence as null, an author's absent email and url left out. Each record
// may also come as an array of all its values in key order.
using namespace dovek_formats;

constexpr auto describe(tag_t<SourcePin>) {
  return record<SourcePin>("SourcePin", req("repository", &SourcePin::repository), req("commit", &SourcePin::commit))
      .deny_unknown_fields();
}

constexpr auto describe(tag_t<Author>) {
  return record<Author>("Author", req("name", &Author::name), opt("email", &Author::email, kSeqRequired),
                        opt("url", &Author::url, kSeqRequired))
      .deny_unknown_fields();
}

// The text hashed into the revision id is written from this description and the two above.
// Renaming a key, or changing whether an absent value is written as null, therefore changes the
// ids of existing revisions.
constexpr auto describe(tag_t<Provenance>) {
  using P = Provenance;
  return record<P>("Provenance", req("schema_version", &P::schema_version), req("source", &P::source),
                   opt("marketplace", &P::marketplace, kSeqRequired | kWriteNull), req("plugin", &P::plugin),
                   req("plugin_path", &P::plugin_path), req("selected_paths", &P::selected_paths),
                   req("sha256", &P::sha256), opt("author", &P::author, kSeqRequired | kWriteNull),
                   opt("license", &P::license, kSeqRequired | kWriteNull),
                   req("executable_paths", &P::executable_paths))
      .deny_unknown_fields();
}

namespace {

using error::Error;

// Each digest starts with its own tag and a zero byte, so the same bytes hashed as a record and as
// content give different results. Changing a tag invalidates the digests made with it.
constexpr std::string_view kRevisionTag = "velmora-plugin-revision-v1";
constexpr std::string_view kContentTag = "velmora-plugin-content-v1";

// Eight bytes whatever the value, most significant first: 5 becomes seven zero bytes and 05.
void append_u64_be(std::string& out, uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
}

// Bad UTF-8 is reported as an I/O error of kind InvalidData, not as an invalid plugin field.
Error not_utf8() {
  return Error::io(
      dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
}

// At most `max_bytes` of the file at `path`, a symbolic link in its last component refused.
[[nodiscard]] std::expected<std::string, Error> read_capped(const std::filesystem::path& path, uint64_t max_bytes) {
  auto fd = dovek_fs::file::open_read(path, {.follow_links = false});
  if (!fd) return std::unexpected(Error::io(std::move(fd.error())));
  auto bytes = dovek_fs::file::read_at_most(*fd, max_bytes);
  if (!bytes) return std::unexpected(Error::io(std::move(bytes.error())));
  return std::move(*bytes);
}

[[nodiscard]] std::expected<std::string, Error> read_text(const std::filesystem::path& path, uint64_t max_bytes) {
  auto text = read_capped(path, max_bytes);
  // A failed read skips the test and is returned as it is, so the UTF-8 error can only come from a
  // file that was read.
  if (text && !dovek_text::is_valid_utf8(*text)) return std::unexpected(not_utf8());
  return text;
}

[[nodiscard]] std::expected<void, Error> check_command(const std::filesystem::path& root, const std::string& name) {
  // `name` goes into the path as the manifest gave it; checked_path then requires the resulting
  // file to exist with exactly that spelling.
  auto path = package::checked_path(root, "commands/" + name + ".md");
  if (!path) return std::unexpected(std::move(path.error()));
  // Asks for one byte more than allowed, so a file that is too long shows up as size
  // kMaxCommandBytes + 1 without being read in full. Exactly kMaxCommandBytes still passes, and a
  // file of white space alone counts as empty.
  auto text = read_text(*path, kMaxCommandBytes + 1);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->size() > kMaxCommandBytes || dovek_text::trim_white_space(*text).empty())
    return std::unexpected(Error::invalid("commands", "expected a nonempty Markdown file up to 32000 bytes"));
  return {};
}

}  // namespace

std::expected<Provenance, Error> parse_provenance(std::string_view bytes) {
  auto read = from_json<Provenance>(bytes);
  if (!read) return std::unexpected(Error::from_read_error(read.error()));
  return std::move(*read);
}

// Compact JSON written from the parsed values, not the bytes of provenance.json, so the id does
// not depend on how the file is indented.
std::string revision_record(const Provenance& provenance) { return to_json(provenance); }

std::string revision_record_digest(const Provenance& provenance) {
  Sha256 digest;
  digest.update(kRevisionTag);
  // The length is explicit because a view made from the literal alone would be empty and add
  // nothing to the digest.
  digest.update(std::string_view("\0", 1));
  digest.update(revision_record(provenance));
  return digest.finish_hex();
}

// The result depends on the order in which Files is iterated, so a writer and a checker have to
// use the same container. The provenance record must not be in `files`, as neither seal nor
// verify_content counts it.
std::string content_digest(const Files& files) {
  Sha256 digest;
  digest.update(kContentTag);
  digest.update(std::string_view("\0", 1));
  std::string frame;
  for (const auto& [path, file] : files) {
    frame.clear();
    // Lengths go before the path and the contents so that bytes cannot move from one to the other
    // unnoticed: path `a` with contents `bc` and path `ab` with contents `c` give different input.
    // For the first, the frame is 8 + 1 + 1 + 8 = 18 bytes, followed by the two bytes of contents.
    append_u64_be(frame, path.size());
    frame += path;
    frame.push_back(file.executable ? '\1' : '\0');
    append_u64_be(frame, file.contents.size());
    digest.update(frame);
    digest.update(file.contents);
  }
  return digest.finish_hex();
}

// Returns the files it hashed, without the provenance record, so the caller gets the same bytes
// that were checked and need not read them again.
std::expected<Files, Error> verify_content(const std::filesystem::path& canonical_root,
                                           std::string_view expected_digest, const Provenance& provenance) {
  Files files;
  uint64_t entries = 0, bytes = 0;
  // The views point into `provenance`, which has to stay unchanged while the walk runs.
  const std::set<std::string_view> marked(provenance.executable_paths.begin(), provenance.executable_paths.end());
  // The walk is given one level more than kMaxDepth, so that an entry that is too deep can reach
  // the depth check in the callback and be reported as a resource limit.
  auto visited = walk::walk(canonical_root, kMaxDepth + 1, [&](const walk::Entry& e) -> std::expected<void, Error> {
    // Counted before the type is looked at, so directories use up entries too. Entry number
    // kMaxEntries is accepted and the next one refused.
    if (++entries > kMaxEntries || e.depth > kMaxDepth) return std::unexpected(Error::resource_limit());
    if (S_ISDIR(e.info.st_mode)) return {};
    if (!S_ISREG(e.info.st_mode) || !dovek_text::is_valid_utf8(e.relative))
      return std::unexpected(Error::unsupported_file());
    if (auto ok = validation::relative_path(e.relative); !ok) return ok;
    // The descriptor read is the one whose metadata decides, so a file swapped for a link or
    // a pipe after the walk looked at it is refused rather than followed.
    auto fd = dovek_fs::file::open_read(e.path, {.follow_links = false});
    if (!fd) return std::unexpected(Error::io(std::move(fd.error())));
    auto info = dovek_fs::file::status(*fd);
    if (!info) return std::unexpected(Error::io(std::move(info.error())));
    if (!S_ISREG(info->st_mode)) return std::unexpected(Error::unsupported_file());
    // The extra byte reveals a file over the limit without reading all of it.
    auto contents = dovek_fs::file::read_at_most(*fd, kMaxFileBytes + 1);
    if (!contents) return std::unexpected(Error::io(std::move(contents.error())));
    // Added before the check, so the sum can pass kMaxPackageBytes by at most one capped read
    // before the walk stops.
    bytes += contents->size();
    if (contents->size() > kMaxFileBytes || bytes > kMaxPackageBytes) return std::unexpected(Error::resource_limit());
    const bool executable = marked.contains(e.relative);
    // Refuses a difference in either direction: an execute bit on a file the record does not mark,
    // or a marked file without one. Any of the three bits counts, so 0755 and 0100 are both
    // executable and 0644 is not.
    if (((info->st_mode & 0111) != 0) != executable) return std::unexpected(Error::revision_conflict());
    files.emplace(e.relative, RevisionFile{.contents = std::move(*contents), .executable = executable});
    return {};
  });
  if (!visited) return std::unexpected(std::move(visited.error()));

  auto record = files.find(std::string(kProvenancePath));
  if (record == files.end()) return std::unexpected(Error::revision_conflict());
  // The walk read provenance.json a second time. Comparing that copy with the one the caller
  // parsed catches a record that was replaced in between.
  auto reread = parse_provenance(record->second.contents);
  if (!reread) return std::unexpected(std::move(reread.error()));
  if (*reread != provenance) return std::unexpected(Error::revision_conflict());
  // Has to happen before hashing, since the digest was made without the record that contains it.
  files.erase(record);
  if (content_digest(files) != expected_digest) return std::unexpected(Error::revision_conflict());
  return files;
}

std::expected<Revision, Error> Revision::open(const std::filesystem::path& root, std::string_view expected_id) {
  // Has to come before real_path, which would resolve a link at `root` and hide that it was one.
  auto info = dovek_fs::file::symlink_status(root);
  if (!info) return std::unexpected(Error::io(std::move(info.error())));
  if (!S_ISDIR(info->st_mode)) return std::unexpected(Error::unsupported_file());
  auto canonical = dovek_fs::file::real_path(root);
  if (!canonical) return std::unexpected(Error::io(std::move(canonical.error())));
  const std::filesystem::path& base = *canonical;

  auto manifest_path = package::checked_path(base, kManifestPath);
  if (!manifest_path) return std::unexpected(std::move(manifest_path.error()));
  auto manifest_info = dovek_fs::file::status(*manifest_path);
  if (!manifest_info) return std::unexpected(Error::io(std::move(manifest_info.error())));
  // checked_path also accepts a directory, so the type is checked here before anything is read.
  if (!S_ISREG(manifest_info->st_mode)) return std::unexpected(Error::unsupported_file());
  // One byte over the cap reaches the manifest's own size check.
  auto manifest_text = read_text(*manifest_path, kMaxManifestBytes + 1);
  if (!manifest_text) return std::unexpected(std::move(manifest_text.error()));
  auto parsed = manifest::Manifest::parse(*manifest_text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  if (parsed->icon) {
    auto icon = package::checked_path(base, *parsed->icon);
    if (!icon) return std::unexpected(std::move(icon.error()));
    if (auto ok = package::validate_icon(*icon); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const std::string& name : parsed->commands)
    if (auto ok = check_command(base, name); !ok) return std::unexpected(std::move(ok.error()));
  package::InventoryTotals totals;
  // `totals` lives outside the loop, so the limits apply to all skills together. The listed paths
  // are not kept; the call is made for its checks, and the contents are read later by
  // verify_content.
  for (const manifest::Component* component : parsed->ordered_components())
    if (const manifest::Skill* skill = component->skill())
      if (auto listed = package::inventory(base, skill->path, totals); !listed)
        return std::unexpected(std::move(listed.error()));

  auto provenance_path = package::checked_path(base, kProvenancePath);
  if (!provenance_path) return std::unexpected(std::move(provenance_path.error()));
  auto provenance_bytes = read_capped(*provenance_path, kMaxProvenanceBytes + 1);
  if (!provenance_bytes) return std::unexpected(std::move(provenance_bytes.error()));
  if (provenance_bytes->size() > kMaxProvenanceBytes) return std::unexpected(Error::resource_limit());
  auto provenance = parse_provenance(*provenance_bytes);
  if (!provenance) return std::unexpected(std::move(provenance.error()));
  if (provenance->schema_version != 1) return std::unexpected(Error::revision_conflict());
  // Has to pass before `sha256` is used: the id confirms the record, and only then can the
  // record's digest confirm the files.
  if (revision_record_digest(*provenance) != expected_id) return std::unexpected(Error::revision_conflict());

  // Comes last, as it reads every file of the package, and needs `provenance` intact, which is why
  // the moves happen only in the return below.
  auto files = verify_content(base, provenance->sha256, *provenance);
  if (!files) return std::unexpected(std::move(files.error()));
  return Revision{.id = std::string(expected_id),
                  .manifest = std::move(*parsed),
                  .provenance = std::move(*provenance),
                  .files = std::move(*files)};
}

}  // namespace velmora_plugins::revision

DOVEK_DEFINE_RECORD_CODEC(velmora_plugins::revision::SourcePin);
DOVEK_DEFINE_RECORD_CODEC(velmora_plugins::revision::Author);
DOVEK_DEFINE_RECORD_CODEC(velmora_plugins::revision::Provenance);
