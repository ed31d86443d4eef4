/*
 * Works out when each transcript last had a turn started, and keeps the answers in a JSON map from
 * file name to size, modification time and result. The order of calls is read_index, derive for
 * each transcript, then save_index, which writes only if derive set the changed flag. derive takes
 * the overlay's value first, then a matching entry, and only then reads the whole file through
 * scan. A failed load or save of the index costs rescans, not an error, while a transcript that
 * cannot be read is an error for the caller.
 */
#include "dovek-app-server/session_list/recency_index.h"

#include <sys/stat.h>

#include <limits>
#include <set>

#include "formats/record.h"
#include "fs/atomic.h"
#include "fs/buffered.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "log/log.h"
#include "session-store/format/line.h"
#include "session-store/recency.h"

namespace dovek_app_server::session_list::recency {

// Names and order are both part of the stored format: an entry may also be read from an array, as
// in [1,[2,3],4], where position alone tells the fields apart.
constexpr auto describe(dovek_formats::tag_t<Modified>) {
  using namespace dovek_formats;
  return record<Modified>("Modified", req("secs_since_epoch", &Modified::secs_since_epoch),
                          req("nanos_since_epoch", &Modified::nanos_since_epoch));
}

constexpr auto describe(dovek_formats::tag_t<Entry>) {
  using namespace dovek_formats;
  return record<Entry>("Entry", req("len", &Entry::len), req("modified", &Entry::modified), req("at", &Entry::at));
}

}  // namespace dovek_app_server::session_list::recency

DOVEK_DEFINE_RECORD_CODEC(dovek_app_server::session_list::recency::Modified);
DOVEK_DEFINE_RECORD_CODEC(dovek_app_server::session_list::recency::Entry);

namespace dovek_app_server::session_list::recency {

namespace {

using dovek_session_store::read::ReadError;

constexpr std::string_view kTarget = "dovek_app_server::session_list";

// Clamps instead of overflowing, which is undefined for signed integers: 9,223,372,036,854,775
// seconds still multiplies, one more gives the largest int64_t.
int64_t saturating_ms(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 1000;
  if (seconds > kMax) return std::numeric_limits<int64_t>::max();
  if (seconds < kMin) return std::numeric_limits<int64_t>::min();
  return seconds * 1000;
}

// The newest turn start of the transcript; a last line still being written is left out.
[[nodiscard]] std::expected<std::optional<int64_t>, ReadError> scan(const std::filesystem::path& transcript) {
  auto fd = dovek_fs::file::open_read(transcript);
  if (!fd) return std::unexpected(ReadError(fd.error()));
  dovek_fs::buffered::BufferedReader reader(fd->get());
  std::string line;
  std::set<std::string> turns;
  std::optional<int64_t> newest;
  for (;;) {
    // Reading up to one byte past the limit tells a line of exactly kMaxLineBytes from a longer
    // one.
    auto n = reader.read_line(line, dovek_session_store::read::kMaxLineBytes + 1);
    if (!n) return std::unexpected(ReadError(n.error()));
    if (*n > dovek_session_store::read::kMaxLineBytes)
      return std::unexpected(ReadError::invalid_data("oversized or incomplete JSONL line"));
    // Zero is the end of the file and is tested first, so back() is not called on an empty line.
    if (*n == 0 || line.back() != '\n') break;
    auto parsed = dovek_session_store::format::read_line(line);
    // A complete line that does not parse fails the whole scan; it is not skipped.
    if (!parsed) return std::unexpected(ReadError(dovek_session_store::format::JsonError::from(parsed.error())));
    if (!dovek_session_store::recency::starts_work(parsed->item)) continue;
    // Only a turn's first record counts, so turn a at 5000 and again at 9000 gives 5000. Records
    // without a turn id all count.
    if (parsed->turn_id && !turns.insert(*parsed->turn_id).second) continue;
    const int64_t at = parsed->recency_at_unix_ms ? *parsed->recency_at_unix_ms : parsed->ts.unix_ms();
    // Keeps the maximum, so a later line with an earlier time does not lower the result.
    if (!newest || at > *newest) newest = at;
  }
  return newest;
}

}  // namespace

Index read_index(const std::filesystem::path& sessions_dir) {
  Index index;
  auto fd = dovek_fs::file::open_read(sessions_dir / kIndexFile);
  if (!fd) return index;
  // One byte past the cap: a longer file is cut, fails to parse and is ignored.
  auto bytes = dovek_fs::file::read_at_most(*fd, kMaxIndexBytes);
  if (!bytes) return index;
  auto entries = dovek_formats::from_json<std::map<std::string, Entry>>(*bytes);
  // On a parse failure the index stays empty and unchanged; the next scan marks it changed, and
  // saving then replaces the bad file.
  if (entries) index.entries = std::move(*entries);
  return index;
}

std::string encode_index(const Index& index) { return dovek_formats::to_json(index.entries); }

void save_index(const std::filesystem::path& sessions_dir, const Index& index) {
  if (!index.changed) return;
  auto written = dovek_fs::atomic::atomic_write_private_detailed(sessions_dir / kIndexFile, encode_index(index));
  if (!written)
    dovek_log::warn(kTarget, "could not cache derived session recency", {{"error", written.error().error.message()}});
}

std::expected<int64_t, ReadError> derive(Index& index, const std::filesystem::path& transcript, int64_t created_at,
                                         const dovek_session_store::overlay::SessionOverlay& overlay) {
  // Returned before the file is touched, so no entry is made for such a session.
  if (overlay.recency_at_unix_ms) return *overlay.recency_at_unix_ms;
  auto st = dovek_fs::file::status(transcript);
  if (!st) return std::unexpected(ReadError(st.error()));
  const auto name = transcript.filename();
  if (name.empty()) return std::unexpected(ReadError::invalid_data("missing session name"));
  const auto len = static_cast<uint64_t>(st->st_size);
  const int64_t secs = st->st_mtim.tv_sec;
  const auto nanos = static_cast<uint32_t>(st->st_mtim.tv_nsec);
  // A negative time would wrap to a huge unsigned value here, so both the lookup and the insert
  // below depend on the sign of secs.
  const Modified modified{static_cast<uint64_t>(secs), nanos};
  // The key is the bare file name, so one Index must serve a single folder.
  if (auto it = index.entries.find(name.string());
      secs >= 0 && it != index.entries.end() && it->second.len == len && it->second.modified == modified)
    return it->second.at;
  // The status was taken before this read. If the file grows meanwhile, the entry keeps the older
  // size and the next call scans again.
  auto newest = scan(transcript);
  if (!newest) return std::unexpected(std::move(newest.error()));
  // created_at is in seconds: with no turn started, 1,700,000,000 becomes 1,700,000,000,000.
  const int64_t at = newest->value_or(saturating_ms(created_at));
  if (secs < 0) {
    dovek_log::warn(kTarget, "could not cache derived session recency",
                    {{"error", "SystemTime must be later than UNIX_EPOCH"}});
    return at;
  }
  index.entries.insert_or_assign(name.string(), Entry{len, modified, at});
  index.changed = true;
  return at;
}

}  // namespace dovek_app_server::session_list::recency
