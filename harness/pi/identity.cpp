/*
 * Ties a saved session to what Pi reports and to the file on disk. Saved text and Pi's state pass
 * through the same checks in from_state, so an Identity from either source keeps the rules for its
 * two members. Comparing with a state is done on text alone; validate_file is the part that reads
 * the session file, up to the end of its first line.
 */
#include "harness/pi/identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"

namespace dovek_harness::pi::identity {

using Json = dovek_formats::json::Value;
using dovek_formats::json::Object;

namespace {

// Counts the line feed too: a header of 65,536 bytes including it passes, one byte more does not.
constexpr size_t kHeaderLimit = 65'536;

// Null for an absent member and for one of another type. The pointer leads into `v` and lasts no
// longer than it.
const std::string* text_member(const Json& v, std::string_view key) {
  const Json* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// A missing file is history gone; anything else, history changed.
Error file_error(const dovek_fs::io::IoError& e) {
  return e.raw_os_error() == ENOENT ? Error(Error::Kind::HistoryMissing) : Error(Error::Kind::PiHistoryChanged);
}

// Pi records the folder it runs in as the system reports it, every symbolic link resolved: a
// folder given through a link is the same folder when its resolved form matches. A folder that
// cannot be resolved is compared as given.
bool recorded_folder_matches(std::string_view recorded, const std::filesystem::path& cwd) {
  // The plain comparison comes first, so a folder that no longer exists still matches its own
  // name.
  if (same_path(recorded, cwd.native())) return true;
  auto resolved = dovek_fs::file::real_path(cwd);
  return resolved && same_path(recorded, resolved->native());
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  return dovek_fs::path::same_components(std::filesystem::path(a), std::filesystem::path(b));
}

std::expected<Identity, Error> Identity::from_state(const Json& state) {
  const std::unexpected<Error> changed(Error::Kind::PiHistoryChanged);
  const std::string* id = text_member(state, "sessionId");
  if (!id || id->empty()) return changed;
  const std::string* file = text_member(state, "sessionFile");
  if (!file || file->empty() || file->front() != '/') return changed;
  // same_path does not fold "..", so a path with one could name this file and still never match.
  for (const auto& part : dovek_fs::path::components(std::filesystem::path(*file))) {
    if (part == "..") return changed;
  }
  return Identity{.session_id = *id, .session_file = *file};
}

std::expected<Identity, Error> Identity::decode(std::string_view text) {
  auto parsed = dovek_formats::json::parse(text);
  if (!parsed) return std::unexpected(Error::Kind::PiHistoryChanged);
  return from_state(*parsed);
}

std::expected<std::string, Error> Identity::encode() const {
  // The dumped text has sessionFile first, whatever the order here.
  return Json(Object{{"sessionId", Json(session_id)}, {"sessionFile", Json(session_file)}}).dump();
}

bool Identity::matches(const Json& state) const {
  const std::string* id = text_member(state, "sessionId");
  const std::string* file = text_member(state, "sessionFile");
  return id && *id == session_id && file && same_path(*file, session_file);
}

std::expected<void, Error> Identity::validate_file(const std::filesystem::path& cwd) const {
  const std::unexpected<Error> changed(Error::Kind::PiHistoryChanged);
  auto meta = dovek_fs::file::symlink_status(session_file);
  if (!meta) return std::unexpected(file_error(meta.error()));
  // Settled before opening, because opening a FIFO for reading can block until a writer comes.
  if (!S_ISREG(meta->st_mode)) return changed;
  auto fd = dovek_fs::file::open_read(session_file, {.follow_links = false});
  if (!fd) return std::unexpected(file_error(fd.error()));
  std::string head;
  char buf[8192];
  // A read may bring only part of the line, so reading goes on until a line feed, the limit or the
  // end of the file.
  while (head.size() < kHeaderLimit && head.find('\n') == std::string::npos) {
    auto n = dovek_fs::file::read_some(fd->get(), buf, std::min(sizeof buf, kHeaderLimit - head.size()));
    if (!n) return std::unexpected(file_error(n.error()));
    if (*n == 0) break;
    head.append(buf, *n);
  }
  size_t nl = head.find('\n');
  // An empty file, an unfinished line and an overlong one all end here.
  if (nl == std::string::npos) return changed;
  // Later entries are cut off; together with the header they would not parse as one JSON value.
  head.resize(nl + 1);
  auto header = dovek_formats::json::parse(head);
  if (!header) return changed;
  const std::string* type = text_member(*header, "type");
  const std::string* id = text_member(*header, "id");
  const std::string* at = text_member(*header, "cwd");
  // The folder comes last, as it may need the file system.
  if (!type || *type != "session" || !id || *id != session_id || !at || !recorded_folder_matches(*at, cwd))
    return changed;
  return {};
}

}  // namespace dovek_harness::pi::identity
